// The loopback host's figures as the page and the other programs of the machine meet it, through
// `corvane --serve` over a shoot of 24-megapixel photos; for this build's program and, given
// `--before PATH`, another build's, measured side by side in one run (`--now PATH` names this build's
// program when it should be one built as the other was):
//
// - a cached grid thumbnail on one kept-alive connection (p50, p99), beside a plain kept-alive file
//   server answering the same bytes (read from its file for each request) as the anchor;
// - 20 cold thumbnails over 6 connections (the wall time of all of them);
// - a command on a fresh connection, on a quiet host and beside 1,000 idle connections (p50, p99);
// - the same beside 1,000 idle connections and 600 that send their request a byte at a time;
// - 2,000 connections opened at once, each sending a command: how many are answered, and when the last;
// - the program's resident memory and threads, idle and under the load of the idle and dripping clients.
//
// A program of its own, not a Google Benchmark: each figure is one scene with many clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
// After <utility>: Boost 1.74's Asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera_shoot.hpp"
#include "finish_kill/served.hpp"
#include "http_client.hpp"
#include "lean_http.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::finish_kill::Served;

constexpr int kPhotos = 24;
constexpr size_t kIdle = 1000;
constexpr size_t kDripping = 600;
constexpr size_t kBurst = 2000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(std::vector<double> values, double q) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

// VmRSS (megabytes) and Threads of a process.
std::pair<double, int> rss_and_threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double rss = 0;
    int threads = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    }
    return {rss, threads};
}

int connect_to(uint16_t port, bool blocking = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using bench::LeanConnection;

std::string get_text(uint16_t port, const std::string& target, const std::string& token) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           (token.empty() ? "" : "\r\nX-Corvane-Token: " + token) + "\r\n\r\n";
}

// Connections that send nothing, or their request a byte every 20 ms, for as long as they live.
class Clients {
  public:
    Clients(uint16_t port, size_t idle, size_t dripping, std::string head) : head_(std::move(head)) {
        for (size_t i = 0; i < idle; ++i)
            idle_.push_back(connect_to(port));
        for (size_t i = 0; i < dripping; ++i)
            dripping_.push_back(connect_to(port));
        if (!dripping_.empty())
            thread_ = std::thread([this] {
                for (size_t at = 0; !stop_ && at < head_.size(); ++at) {
                    for (int fd : dripping_)
                        if (fd >= 0) (void)::send(fd, head_.data() + at, 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
    }
    ~Clients() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : idle_)
            if (fd >= 0) ::close(fd);
        for (int fd : dripping_)
            if (fd >= 0) ::close(fd);
    }

  private:
    std::string head_;
    std::vector<int> idle_, dripping_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A plain kept-alive HTTP file server on a thread of its own: each request answered with the bytes of
// one file, read for it. What any small static server does; the anchor of a cached picture's time.
class FileServer {
  public:
    explicit FileServer(fs::path file) : file_(std::move(file)) {
        namespace net = boost::asio;
        acceptor_.open(net::ip::tcp::v4());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind({net::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FileServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (connection_) ::shutdown(connection_, SHUT_RDWR);
        thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    void serve() {
        namespace beast = boost::beast;
        namespace http = beast::http;
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec) return;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        connection_ = socket.native_handle();
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            std::ifstream in(file_, std::ios::binary);
            http::response<http::string_body> res{http::status::ok, 11};
            res.set(http::field::content_type, "image/jpeg");
            res.body().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            res.keep_alive(true);
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec) return;
        }
    }

    fs::path file_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    uint16_t port_ = 0;
    int connection_ = 0;
    std::thread thread_;
};

// Each figure's value in every round, and how it is printed.
struct Figures {
    std::map<std::string, std::vector<double>> values;
    std::map<std::string, int> decimals;
    void set(const std::string& name, double value, int places = 2) {
        values[name].push_back(value);
        decimals[name] = places;
    }
    // The median over the rounds; "no answer" when any round had none.
    std::string text(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) return "-";
        if (std::any_of(it->second.begin(), it->second.end(), [](double v) { return v < 0; }))
            return "no answer";
        char out[64];
        std::vector<double> sorted = it->second;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        std::snprintf(out, sizeof out, "%.*f", decimals.at(name), median);
        return out;
    }
};

std::vector<std::string> figure_order() {
    return {"cached thumbnail p50 ms",
            "cached thumbnail p99 ms",
            "  anchor: file server p50 ms",
            "  anchor: file server p99 ms",
            "20 cold thumbnails, 6 connections, ms",
            "fresh command, quiet p50 ms",
            "fresh command, quiet p99 ms",
            "fresh command beside 1,000 idle p50 ms",
            "fresh command beside 1,000 idle p99 ms",
            "fresh command beside 1,000 idle + 600 dripping p50 ms",
            "fresh command beside 1,000 idle + 600 dripping p99 ms",
            "2,000 connections at once: answered",
            "2,000 connections at once: last answer ms",
            "2,000 connections at once: answers per second",
            "idle RSS MB",
            "idle threads",
            "under load RSS MB",
            "under load threads"};
}

// A command on a connection of its own, from the connect to the answer; -1 when none came within 20 s.
double fresh_command_ms(uint16_t port, const std::string& command) {
    const auto start = Clock::now();
    LeanConnection client(port);
    if (client.ask(command) != 200) return -1;
    return ms_since(start);
}

std::pair<double, double> fresh_commands(uint16_t port, const std::string& command, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const double one = fresh_command_ms(port, command);
        if (one < 0) return {-1, -1};
        ms.push_back(one);
    }
    return {at(ms, 0.5), at(ms, 0.99)};
}

// Every connection opened at once and sent a command; how many are answered 200 within 20 s, and the
// time of the last answer.
std::pair<int, double> burst(uint16_t port, const std::string& request) {
    const auto start = Clock::now();
    std::vector<pollfd> fds;
    for (size_t i = 0; i < kBurst; ++i) {
        const int fd = connect_to(port, false);
        if (fd >= 0) fds.push_back({fd, POLLOUT, 0});
    }
    std::vector<std::string> got(fds.size());
    std::vector<bool> sent(fds.size(), false);
    int answered = 0;
    double last = 0;
    size_t open = fds.size();
    while (open > 0 && ms_since(start) < 20000) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            auto& p = fds[i];
            if (p.fd < 0 || p.revents == 0) continue;
            if (!sent[i] && (p.revents & POLLOUT)) {
                sent[i] = ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
                p.events = POLLIN;
                if (!sent[i]) {
                    ::close(p.fd);
                    p.fd = -1;
                    --open;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
            if (n > 0) got[i].append(buf, static_cast<size_t>(n));
            const bool whole = got[i].find("\r\n\r\n") != std::string::npos;
            if (n <= 0 || whole) {
                if (whole && got[i].starts_with("HTTP/1.1 200")) {
                    ++answered;
                    last = ms_since(start);
                }
                ::close(p.fd);
                p.fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    return {answered, last};
}

void measure(Figures& f, const std::string& program, const fs::path& shoot, const fs::path& scratch,
             bool anchor) {
    const fs::path data = scratch / "data";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    auto served = Served::start(program, data, scratch / "log.txt");
    if (!served) {
        std::cerr << "cannot start " << program << ": " << served.error().text() << "\n";
        return;
    }
    Served& s = **served;
    const desktop::HttpHeaders auth = {{"X-Corvane-Token", s.token()}};
    (void)s.invoke("library_add_root", {{"path", shoot.string()}});
    const auto listing = s.invoke("library_list_folder", {{"path", shoot.string()}});
    std::vector<std::string> ids;
    if (listing.body.is_object())
        for (const auto& entry : listing.body.value("files", nlohmann::json::array()))
            if (entry.contains("asset_id")) ids.push_back(entry["asset_id"].get<std::string>());
    if (ids.size() < 20) {
        std::cerr << program << ": the listing gave " << ids.size()
                  << " photos: " << listing.text.substr(0, 200) << "\n";
        return;
    }
    ids.resize(20);
    const auto thumb = [](const std::string& id) { return "/corvane/thumbnail/" + id + "/grid?v=1"; };

    // Cold: each thumbnail made once, six connections at a time, as a grid first fills.
    {
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        const auto start = Clock::now();
        std::vector<std::thread> connections;
        for (int c = 0; c < 6; ++c)
            connections.emplace_back([&] {
                desktop::HttpClient client(s.port());
                for (size_t i; (i = next++) < ids.size();)
                    if (client.request("GET", thumb(ids[i]), auth).status != 200) ++failed;
            });
        for (auto& t : connections)
            t.join();
        f.set("20 cold thumbnails, 6 connections, ms", failed ? -1 : ms_since(start), 0);
    }
    const auto [idle_rss, idle_threads] = rss_and_threads(s.pid());
    f.set("idle RSS MB", idle_rss, 0);
    f.set("idle threads", idle_threads, 0);

    // Cached, on the page's kept-alive connection; one photo's thumbnail, as the anchor serves it.
    {
        const std::string bytes = desktop::http_request(s.port(), "GET", thumb(ids[0]), auth).body;
        LeanConnection page(s.port());
        const std::string request = get_text(s.port(), thumb(ids[0]), s.token());
        std::vector<double> ms;
        for (int i = 0; i < 4000; ++i) {
            const auto start = Clock::now();
            if (page.ask(request) != 200) break;
            ms.push_back(ms_since(start));
        }
        f.set("cached thumbnail p50 ms", ms.size() == 4000 ? at(ms, 0.5) : -1, 3);
        f.set("cached thumbnail p99 ms", ms.size() == 4000 ? at(ms, 0.99) : -1, 3);
        if (anchor && !bytes.empty()) {
            const fs::path file = scratch / "thumbnail.jpg";
            std::ofstream(file, std::ios::binary) << bytes;
            FileServer server(file);
            LeanConnection client(server.port());
            const std::string plain_request = get_text(server.port(), "/thumbnail.jpg", "");
            std::vector<double> plain;
            for (int i = 0; i < 4000; ++i) {
                const auto start = Clock::now();
                if (client.ask(plain_request) != 200) break;
                plain.push_back(ms_since(start));
            }
            f.set("  anchor: file server p50 ms", at(plain, 0.5), 3);
            f.set("  anchor: file server p99 ms", at(plain, 0.99), 3);
        }
    }

    const std::string command =
        "POST /invoke/library_roots HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
        "\r\nX-Corvane-Token: " + s.token() + "\r\nContent-Length: 2\r\n\r\n{}";
    {
        const auto [p50, max] = fresh_commands(s.port(), command, 200);
        f.set("fresh command, quiet p50 ms", p50, 3);
        f.set("fresh command, quiet p99 ms", max, 3);
    }
    {
        Clients idle(s.port(), kIdle, 0, "");
        // The host has taken them all: the figure is of a host holding them, not of one accepting them.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto [p50, max] = fresh_commands(s.port(), command, 200);
        f.set("fresh command beside 1,000 idle p50 ms", p50, 3);
        f.set("fresh command beside 1,000 idle p99 ms", max, 3);
    }
    {
        Clients load(s.port(), kIdle, kDripping, command);
        // The host has taken them all, and the dripping ones have begun their requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto [p50, max] = fresh_commands(s.port(), command, 200);
        f.set("fresh command beside 1,000 idle + 600 dripping p50 ms", p50, 3);
        f.set("fresh command beside 1,000 idle + 600 dripping p99 ms", max, 3);
        const auto [rss, threads] = rss_and_threads(s.pid());
        f.set("under load RSS MB", rss, 0);
        f.set("under load threads", threads, 0);
    }
    {
        const auto [answered, last] = burst(s.port(), command);
        f.set("2,000 connections at once: answered", answered, 0);
        f.set("2,000 connections at once: last answer ms", answered ? last : -1, 0);
        f.set("2,000 connections at once: answers per second", answered ? answered / (last / 1000.0) : -1, 0);
    }
    s.stop();
}

}  // namespace

int main(int argc, char** argv) {
    // `--now PATH` measures another build of this program (one built as the `--before` one was).
    std::vector<std::pair<std::string, std::string>> programs;
    std::string now = CORVANE_APP;
    // `--rounds N`: each program measured N times, in turn, and each figure the median of its rounds.
    int rounds = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--before") programs.emplace_back("before", argv[i + 1]);
        if (std::string(argv[i]) == "--now") now = argv[i + 1];
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    programs.emplace_back("now", now);
    // Every client's socket lives in this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (VIPS_INIT("corvane-bench") != 0) return 1;
    char pattern[] = "/tmp/corvane-bench-host-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    const fs::path shoot = root / "shoot";
    fs::create_directories(shoot);
    for (int i = 0; i < kPhotos; ++i) {
        const fs::path photo = shoot / ("IMG_" + std::to_string(1000 + i) + ".JPG");
        if (i < 6) {
            if (!bench::write_variant(photo.string(), i)) return 1;
        } else {
            fs::copy_file(shoot / ("IMG_" + std::to_string(1000 + i % 6) + ".JPG"), photo);
        }
    }
    std::vector<Figures> figures(programs.size());
    // Every other round in the other order, so that neither program always runs on a machine the other
    // has just warmed or tired.
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < programs.size(); ++i) {
            const size_t p = r % 2 == 0 ? i : programs.size() - 1 - i;
            measure(figures[p], programs[p].second, shoot, root / programs[p].first,
                    p == programs.size() - 1);
        }
    std::printf("%-56s", "figure");
    for (const auto& [name, path] : programs)
        std::printf("%14s", name.c_str());
    std::printf("\n");
    bool whole = true;
    for (const auto& name : figure_order()) {
        std::printf("%-56s", name.c_str());
        for (const auto& f : figures) {
            const std::string text = f.text(name);
            std::printf("%14s", text.c_str());
            if (text == "-" && !name.starts_with("  ")) whole = false;
        }
        std::printf("\n");
    }
    // Every round's value, for a figure whose median hides a spread.
    if (rounds > 1) {
        for (const auto& name : figure_order()) {
            std::fprintf(stderr, "%-56s", name.c_str());
            for (const auto& f : figures) {
                std::string all;
                if (const auto it = f.values.find(name); it != f.values.end())
                    for (double v : it->second)
                        all += (all.empty() ? "" : " ") + std::to_string(v).substr(0, 7);
                std::fprintf(stderr, "  [%s]", all.c_str());
            }
            std::fprintf(stderr, "\n");
        }
    }
    fs::remove_all(root);
    return whole ? 0 : 1;
}
