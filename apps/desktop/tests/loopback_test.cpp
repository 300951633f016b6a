// The loopback host: its request rules, and the real program serving a browser's requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/core/pairing.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/web_files.hpp"
#include "corvane/desktop/window.hpp"
#include "desktop_support.hpp"
#include "file_ops_fixture.hpp"
#include "http_client.hpp"

namespace corvane::desktop {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(LoopbackRules, HostAndOriginMustNameThisServer) {
    EXPECT_TRUE(host_allowed("127.0.0.1:8123", 8123));
    EXPECT_TRUE(host_allowed("localhost:8123", 8123));
    for (const char* host : {"127.0.0.1", "127.0.0.1:8124", "evil.com:8123", "localhost.evil.com:8123", "",
                             "127.0.0.2:8123", "LOCALHOST:8123"})
        EXPECT_FALSE(host_allowed(host, 8123)) << host;

    EXPECT_TRUE(origin_allowed(std::nullopt, 8123));
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8123", 8123));
    EXPECT_TRUE(origin_allowed("http://localhost:8123", 8123));
    for (const char* origin : {"null", "http://evil.com", "http://127.0.0.1:8124", "https://127.0.0.1:8123",
                               "http://127.0.0.1:8123.evil.com", ""})
        EXPECT_FALSE(origin_allowed(std::string(origin), 8123)) << origin;
}

TEST(LoopbackRules, TokenComesFromTheHeaderElseTheCookie) {
    EXPECT_EQ(request_token("abc", "corvane_token=zzz"), "abc");
    EXPECT_EQ(request_token("", "a=1; corvane_token=zzz; b=2"), "zzz");
    EXPECT_EQ(request_token("", "xcorvane_token=zzz"), std::nullopt);
    EXPECT_EQ(request_token("", ""), std::nullopt);
    const auto token = random_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, random_token());
}

// A host in this process, so that the test can send events and watch them arrive.
TEST(LoopbackHost, StreamsEventsInOrderAndAnswersTheImageScheme) {
    test::Desktop d;
    auto events = std::make_shared<EventHub>();
    std::vector<std::string> uris;
    LoopbackHost host(*d.handler, events, "secret", placeholder_page(),
                      [&](const std::string& uri, SchemeResponder respond, SchemeWaiter) {
                          uris.push_back(uri);
                          respond(SchemeAnswer{
                              200, {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, "JPEG"});
                      });
    const auto port = host.start(0);
    ASSERT_TRUE(port);
    const Headers auth = {{"X-Corvane-Token", "secret"}};

    std::promise<void> open;
    auto opened = open.get_future();
    auto reader = std::async(std::launch::async, [&] {
        std::string seen;
        bool signalled = false;
        const int status = http_read_events(
            *port, auth,
            [&](const std::string& text) {
                if (!signalled) {
                    signalled = true;
                    open.set_value();
                }
                seen = text;
                return seen.find("event: menu:undo") == std::string::npos;
            },
            20000);
        return std::make_pair(status, seen);
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    events->emit(kLibraryProgress, R"({"files_done":1})");
    events->emit(kMenuUndo, "null");
    const auto [status, seen] = reader.get();
    EXPECT_EQ(status, 200);
    const auto first = seen.find("event: library:progress\ndata: {\"files_done\":1}\n\n");
    const auto second = seen.find("event: menu:undo\ndata: null\n\n");
    ASSERT_NE(first, std::string::npos) << seen;
    ASSERT_NE(second, std::string::npos) << seen;
    EXPECT_LT(first, second);

    auto image = http_request(*port, "GET", "/corvane/thumbnail/abc/grid?v=3", auth);
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.content_type, "image/jpeg");
    EXPECT_EQ(image.body, "JPEG");
    EXPECT_EQ(uris, std::vector<std::string>{"corvane://thumbnail/abc/grid?v=3"});
    host.stop();
}

TEST(LoopbackHost, ImageSchemeWithoutAHandlerAnswersNotFound) {
    test::Desktop d;
    LoopbackHost host(*d.handler, std::make_shared<EventHub>(), "secret", placeholder_page());
    const auto port = host.start(0);
    ASSERT_TRUE(port);
    EXPECT_EQ(
        http_request(*port, "GET", "/corvane/thumbnail/abc/grid", {{"X-Corvane-Token", "secret"}}).status,
        404);
}

TEST(LoopbackRules, AcceptEncodingNamesACodingWithoutAZeroWeight) {
    struct Case {
        const char* header;
        bool br;
    } cases[] = {
        {"gzip, deflate, br", true},
        {"br", true},
        {"BR;q=0.5", true},
        {"*", true},
        {"br;q=0", false},
        {"br; q=0.000", false},
        {"gzip", false},
        {"", false},
        {"brotli", false},
        {"xbr, gzip", false},
        {"gzip;q=1, br ;q=1.0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepts_encoding(c.header, "br"), c.br) << c.header;
}

// A client connection of its own, for what the HTTP client cannot send: a POST without any
// length, many streams left open, a look at the server's end of the socket.
class RawConnection {
  public:
    explicit RawConnection(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The client's half of the connection ends, as a browser letting go of a request ends it.
    void end_sending() const { ::shutdown(fd_, SHUT_WR); }
    bool send_text(const std::string& text) const {
        return fd_ >= 0 &&
               ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `until` has arrived `times` times, the peer closes, or 30 seconds pass; what was read.
    std::string read_until(const std::string& until, size_t times = 1) {
        return read_while([&] {
            size_t seen = 0;
            for (size_t at = received_.find(until); at != std::string::npos;
                 at = received_.find(until, at + 1))
                ++seen;
            return seen < times;
        });
    }
    std::string read_size(size_t size) {
        return read_while([&] { return received_.size() < size; });
    }
    std::string read_while(const std::function<bool()>& more) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (more() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n == 0) peer_closed_ = true;
            if (n <= 0) break;
            received_.append(buf, static_cast<size_t>(n));
        }
        return received_;
    }
    // Reads until the peer closes (or 30 seconds pass); whether it closed.
    bool wait_for_close() {
        read_while([&] { return !peer_closed_; });
        return peer_closed_;
    }
    // Reads what comes within `wait`; whether the peer closed meanwhile.
    bool closed_within(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return peer_closed_;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                peer_closed_ = true;
                return true;
            }
            received_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& received() const { return received_; }
    bool open() const { return fd_ >= 0; }
    uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

  private:
    int fd_ = -1;
    std::string received_;
    bool peer_closed_ = false;
};

std::string request_text(const std::string& method, const std::string& path, uint16_t port,
                         const std::string& extra_headers = "X-Corvane-Token: secret\r\n") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           extra_headers + "\r\n";
}

// One host in this process over a scratch catalogue.
struct HostedDesktop {
    test::Desktop desktop;
    std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
    LoopbackHost host;
    HostStart options;
    uint16_t port = 0;
    const Headers auth = {{"X-Corvane-Token", "secret"}};

    explicit HostedDesktop(PageFiles page = placeholder_page(), SchemeHandler scheme = {},
                           SchemeAtOnce at_once = {})
        : host(*desktop.handler, events, "secret", std::move(page), std::move(scheme), std::move(at_once)) {}
    bool start() {
        port = host.start(options).value_or(0);
        return port != 0;
    }
};

TEST(LoopbackHost, ConnectionsSendWithoutWaitingForAcknowledgements) {
    HostedDesktop hosted;
    ASSERT_TRUE(hosted.start());
    RawConnection client(hosted.port);
    ASSERT_TRUE(client.send_text(request_text("GET", "/", hosted.port)));
    ASSERT_NE(client.read_until("</html>").find("200 OK"), std::string::npos);
    // The server's end of this connection is a socket of this process.
    std::optional<int> nodelay;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
            local.sin_family != AF_INET)
            continue;
        if (ntohs(local.sin_port) != hosted.port || ntohs(peer.sin_port) != client.local_port()) continue;
        int value = 0;
        socklen_t length = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) nodelay = value;
    }
    ASSERT_TRUE(nodelay) << "the server's socket of the connection was not found";
    EXPECT_NE(*nodelay, 0);
}

// A browser keeps one connection for the page's many requests; a host that closed it every few
// answers would make the page pay a new connection, and its first round trip, again and again.
TEST(LoopbackHost, ManyRequestsPassOverOneKeptAliveConnection) {
    HostedDesktop hosted;
    ASSERT_TRUE(hosted.start());
    RawConnection client(hosted.port);
    const std::string request = request_text("POST", "/invoke/library_roots", hosted.port,
                                             "X-Corvane-Token: secret\r\nContent-Length: 2\r\n") +
                                "{}";
    constexpr size_t kRequests = 20;
    std::string received;
    for (size_t i = 1; i <= kRequests; ++i) {
        ASSERT_TRUE(client.send_text(request)) << "request " << i;
        received = client.read_until("\r\n\r\n[]", i);
        size_t answers = 0;
        for (size_t at = received.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
             at = received.find("HTTP/1.1 200 OK\r\n", at + 1))
            ++answers;
        ASSERT_EQ(answers, i) << "answer " << i << " did not come over the same connection";
    }
    EXPECT_EQ(received.find("Connection: close"), std::string::npos) << received;
}

TEST(LoopbackHost, CommandsAreAnsweredWhileManyEventStreamsAreOpen) {
    HostedDesktop hosted;
    ASSERT_TRUE(hosted.start());
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 64; ++i) {
        streams.push_back(std::make_unique<RawConnection>(hosted.port));
        ASSERT_TRUE(streams.back()->send_text(request_text("GET", "/events", hosted.port))) << i;
    }
    const auto command =
        http_request(hosted.port, "POST", "/invoke/check_path_exists", hosted.auth, R"({"path":"/"})");
    EXPECT_EQ(command.status, 200);
    EXPECT_EQ(command.body, "true");
    EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/check_path_exists", {}).status, 401);
    for (auto& stream : streams)
        EXPECT_NE(stream->read_until(": connected").find(": connected"), std::string::npos);
}

TEST(LoopbackHost, APostWithoutAnyBodyCountsAsAnEmptyObject) {
    HostedDesktop hosted;
    ASSERT_TRUE(hosted.start());
    // No Content-Length: the request has no body, so the bytes that follow it on the connection
    // (here, another request sent at once) are not read as its arguments.
    RawConnection client(hosted.port);
    ASSERT_TRUE(client.send_text(request_text("POST", "/invoke/library_roots", hosted.port) +
                                 request_text("POST", "/invoke/library_roots", hosted.port,
                                              "X-Corvane-Token: secret\r\nContent-Length: 2\r\n") +
                                 "{}"));
    const std::string answer = client.read_until("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(client.read_until("\r\n\r\n[]").find("\r\n\r\n[]"), std::string::npos) << answer;
}

// The answer's header block and body, as sent, read off a raw connection.
std::pair<std::string, std::string> raw_exchange(uint16_t port, const std::string& request) {
    RawConnection client(port);
    if (!client.send_text(request)) return {};
    std::string text = client.read_until("\r\n\r\n");
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return {text, ""};
    const std::string head = text.substr(0, end + 2);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return {head, ""};
    const size_t length = std::stoul(head.substr(at + 16));
    return {head, client.read_size(end + 4 + length).substr(end + 4)};
}

TEST(LoopbackHost, JsonTravelsUncompressedAndThePageAsItIsStored) {
    auto page = embedded_page();
    ASSERT_TRUE(page);
    const PageFiles files = *page;
    HostedDesktop hosted(std::move(*page));
    ASSERT_TRUE(hosted.start());
    const std::string br = "X-Corvane-Token: secret\r\nAccept-Encoding: gzip, deflate, br\r\n";

    auto [json_head, json_body] = raw_exchange(
        hosted.port,
        request_text("POST", "/invoke/get_default_destination", hosted.port, br + "Content-Length: 2\r\n") +
            "{}");
    EXPECT_NE(json_head.find("200 OK"), std::string::npos) << json_head;
    EXPECT_EQ(json_head.find("Content-Encoding"), std::string::npos) << json_head;
    EXPECT_TRUE(nlohmann::json::parse(json_body, nullptr, false).is_string()) << json_body;

    const PageFile& index = files.at("index.html");
    auto [stored_head, stored_body] = raw_exchange(hosted.port, request_text("GET", "/", hosted.port, br));
    if (index.brotli.empty()) GTEST_SKIP() << "the page is a placeholder without a stored form";
    EXPECT_NE(stored_head.find("Content-Encoding: br\r\n"), std::string::npos) << stored_head;
    EXPECT_EQ(stored_body, index.brotli);
    auto [plain_head, plain_body] = raw_exchange(
        hosted.port,
        request_text("GET", "/", hosted.port, "X-Corvane-Token: secret\r\nAccept-Encoding: br;q=0\r\n"));
    EXPECT_EQ(plain_head.find("Content-Encoding"), std::string::npos) << plain_head;
    EXPECT_EQ(plain_body, index.body);
}

TEST(LoopbackHost, AnswersTheIconFromThePageElseItsOwn) {
    PageFiles with_icon = placeholder_page();
    with_icon["favicon.ico"] = PageFile{"image/x-icon", "ICO bytes"};
    struct Case {
        const char* what;
        PageFiles page;
        std::string type;
        std::string body;
    } cases[] = {
        {"the page's icon", with_icon, "image/x-icon", "ICO bytes"},
        {"no icon in the page", placeholder_page(), "image/png", std::string(builtin_icon_png())},
    };
    for (auto& c : cases) {
        HostedDesktop hosted(c.page);
        ASSERT_TRUE(hosted.start()) << c.what;
        const auto icon = http_request(hosted.port, "GET", "/favicon.ico", hosted.auth);
        EXPECT_EQ(icon.status, 200) << c.what;
        EXPECT_EQ(icon.content_type, c.type) << c.what;
        EXPECT_EQ(icon.body, c.body) << c.what;
    }
    EXPECT_TRUE(builtin_icon_png().starts_with("\x89PNG\r\n\x1a\n"));
}

// A decode that never ends, as a file that blocks its reader makes one: the image requests get
// an answer, and the page and the commands go on being served.
TEST(LoopbackHost, AnImageWhoseDecodeNeverEndsIsAnsweredAndHoldsUpNothing) {
    std::mutex mutex;
    std::vector<SchemeResponder> never_called;
    HostedDesktop hosted(placeholder_page(),
                         [&](const std::string&, SchemeResponder respond, SchemeWaiter waiter) {
                             waiter.started();
                             std::lock_guard lock(mutex);
                             never_called.push_back(std::move(respond));
                         });
    hosted.options.image_wait = std::chrono::milliseconds(300);
    ASSERT_TRUE(hosted.start());
    std::vector<std::future<HttpAnswer>> images;
    for (int i = 0; i < 8; ++i)
        images.push_back(std::async(std::launch::async, [&] {
            return http_request(hosted.port, "GET", "/corvane/thumbnail/abc/grid", hosted.auth);
        }));
    EXPECT_EQ(http_request(hosted.port, "GET", "/", hosted.auth).status, 200);
    EXPECT_EQ(http_request(hosted.port, "GET", "/", {}).status, 401);
    EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/library_roots", hosted.auth).status, 200);
    for (auto& image : images) {
        const auto answer = image.get();
        EXPECT_EQ(answer.status, 503);
        const auto cache = answer.headers.find("Cache-Control");
        ASSERT_NE(cache, answer.headers.end());
        EXPECT_EQ(cache->second, "no-store");
    }
    EXPECT_TRUE(hosted.host.stop());
}

// The requests of one test's scheme, held until the test lets them go.
struct HeldImages {
    std::mutex mutex;
    std::condition_variable changed;
    struct Held {
        SchemeResponder respond;
        SchemeWaiter waiter;
        std::chrono::steady_clock::time_point arrived;
    };
    std::vector<Held> held;

    SchemeHandler scheme() {
        return [this](const std::string&, SchemeResponder respond, SchemeWaiter waiter) {
            std::lock_guard lock(mutex);
            held.push_back({std::move(respond), std::move(waiter), std::chrono::steady_clock::now()});
            changed.notify_all();
        };
    }
    bool wait_for(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.size() >= count; });
    }
};

// Behind a long queue a thumbnail waits for a decode thread for as long as it takes: the bound is
// for a decode that hangs, and a 503 would tell the page the decoder is stuck when it is only busy.
TEST(LoopbackHost, AnImageWaitingBehindOtherWorkIsServedWhenItsTurnComes) {
    HeldImages images;
    HostedDesktop hosted(placeholder_page(), images.scheme());
    const auto bound = std::chrono::milliseconds(200);
    hosted.options.image_wait = bound;
    ASSERT_TRUE(hosted.start());
    auto image = std::async(std::launch::async, [&] {
        return http_request(hosted.port, "GET", "/corvane/thumbnail/abc/grid", hosted.auth);
    });
    ASSERT_TRUE(images.wait_for(1));
    std::unique_lock lock(images.mutex);
    auto& request = images.held[0];
    // Its turn comes only after twice the bound has passed in the queue.
    images.changed.wait_until(lock, request.arrived + 2 * bound, [] { return false; });
    ASSERT_TRUE(request.waiter.waiting());
    request.waiter.started();
    request.respond(SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, "JPEG"});
    lock.unlock();
    const auto answer = image.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "JPEG");
    EXPECT_TRUE(hosted.host.stop());
}

// A browser lets go of a card's picture by closing the connection that asked for it: the request
// is withdrawn before a decode thread takes it, while one whose asker stays keeps waiting.
TEST(LoopbackHost, AnImageWhoseConnectionClosesIsWithdrawnBeforeItsDecode) {
    HeldImages images;
    HostedDesktop hosted(placeholder_page(), images.scheme());
    ASSERT_TRUE(hosted.start());
    RawConnection gone(hosted.port);
    ASSERT_TRUE(gone.send_text(request_text("GET", "/corvane/thumbnail/gone/grid?v=1", hosted.port)));
    ASSERT_TRUE(images.wait_for(1));
    RawConnection stays(hosted.port);
    ASSERT_TRUE(stays.send_text(request_text("GET", "/corvane/thumbnail/stays/grid?v=1", hosted.port)));
    ASSERT_TRUE(images.wait_for(2));
    // The host withdraws the request before it closes its end of the connection: its close is the word.
    gone.end_sending();
    ASSERT_TRUE(gone.wait_for_close());
    std::unique_lock lock(images.mutex);
    EXPECT_FALSE(images.held[0].waiter.waiting());
    EXPECT_TRUE(images.held[1].waiter.waiting());
    images.held[1].waiter.started();
    images.held[1].respond(SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, "JPEG"});
    lock.unlock();
    EXPECT_NE(stays.read_until("JPEG").find("200 OK"), std::string::npos);
    EXPECT_TRUE(hosted.host.stop());
}

// Decode threads held for good on files that block their reader: a picture that would wait behind
// them waits for nothing, and answered at once it frees its connection for the page's commands.
// Once one of them ends, pictures queue again however long they wait.
TEST(LoopbackHost, WhileEveryDecodeThreadIsHeldAQueuedPictureIsAnswered503AtOnce) {
    HeldImages images;
    HostedDesktop hosted(placeholder_page(), images.scheme());
    hosted.options.image_wait = std::chrono::milliseconds(200);
    hosted.options.decode_threads = 2;
    ASSERT_TRUE(hosted.start());
    const auto picture = [&](const std::string& name) {
        return std::async(std::launch::async, [&, name] {
            return http_request(hosted.port, "GET", "/corvane/thumbnail/" + name + "/grid", hosted.auth);
        });
    };
    auto blocked_a = picture("blocked-a");
    auto blocked_b = picture("blocked-b");
    ASSERT_TRUE(images.wait_for(2));
    {
        // Both decode threads take one, and neither ends.
        std::lock_guard lock(images.mutex);
        images.held[0].waiter.started();
        images.held[1].waiter.started();
    }
    // Queued while both threads are busy; nothing will ever take it.
    auto queued = picture("queued");
    ASSERT_TRUE(images.wait_for(3));
    for (auto* held : {&blocked_a, &blocked_b}) {
        const auto answer = held->get();
        EXPECT_EQ(answer.status, 503);
        EXPECT_NE(answer.body.find("too long"), std::string::npos) << answer.body;
    }
    const auto queued_answer = queued.get();
    EXPECT_EQ(queued_answer.status, 503);
    EXPECT_NE(queued_answer.body.find("No decode thread is free"), std::string::npos) << queued_answer.body;
    {
        std::lock_guard lock(images.mutex);
        EXPECT_FALSE(images.held[2].waiter.waiting());
    }
    // A picture asked now is answered without reaching the scheme; the commands answer.
    const auto later = http_request(hosted.port, "GET", "/corvane/thumbnail/later/grid", hosted.auth);
    EXPECT_EQ(later.status, 503);
    const auto cache = later.headers.find("Cache-Control");
    ASSERT_NE(cache, later.headers.end());
    EXPECT_EQ(cache->second, "no-store");
    EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/library_roots", hosted.auth).status, 200);
    {
        std::lock_guard lock(images.mutex);
        EXPECT_EQ(images.held.size(), 3u);
        // One blocked read ends: that thread is free again.
        images.held[0].respond(SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, "LATE"});
    }
    auto next = picture("next");
    ASSERT_TRUE(images.wait_for(4));
    {
        std::lock_guard lock(images.mutex);
        ASSERT_TRUE(images.held[3].waiter.waiting());
        images.held[3].waiter.started();
        images.held[3].respond(SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, "JPEG"});
    }
    const auto next_answer = next.get();
    EXPECT_EQ(next_answer.status, 200);
    EXPECT_EQ(next_answer.body, "JPEG");
    EXPECT_TRUE(hosted.host.stop());
}

// Connections that send nothing are held by the host's loop, not by threads, and only so many of
// them: past the cap the longest held goes, while the newest is served, as are the commands on fresh
// connections.
TEST(LoopbackHost, ConnectionsThatSendNothingAreCappedAndHoldUpNoCommand) {
    HostedDesktop hosted;
    hosted.options.limits.connections = 64;
    ASSERT_TRUE(hosted.start());
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 100; ++i)
        silent.push_back(std::make_unique<RawConnection>(hosted.port));
    EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/library_roots", hosted.auth).status, 200);
    EXPECT_TRUE(silent.front()->wait_for_close());
    ASSERT_TRUE(silent.back()->send_text(request_text("GET", "/", hosted.port)));
    EXPECT_NE(silent.back()->read_until("</html>").find("200 OK"), std::string::npos);
    EXPECT_TRUE(hosted.host.stop());
}

// ---- requests that never arrive whole, arrive too large or break the rules ----

// A request that names two hosts or two origins is refused however the first of them reads, and so is
// an empty origin: a foreign value must not hide behind a good one.
TEST(LoopbackHost, TwoHostsTwoOriginsOrAnEmptyOriginAreRefused) {
    HostedDesktop hosted;
    ASSERT_TRUE(hosted.start());
    const std::string own = "127.0.0.1:" + std::to_string(hosted.port);
    const struct {
        const char* what;
        std::string headers;
        std::string status;
    } cases[] = {
        {"two hosts", "Host: " + own + "\r\nHost: evil.example\r\n", "400"},
        {"two hosts, the foreign first", "Host: evil.example\r\nHost: " + own + "\r\n", "400"},
        {"no host", "", "400"},
        {"two origins", "Host: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://evil.example\r\n",
         "403"},
        {"an empty origin", "Host: " + own + "\r\nOrigin:\r\n", "403"},
        {"its own origin", "Host: " + own + "\r\nOrigin: http://" + own + "\r\n", "200"},
    };
    for (const auto& c : cases) {
        RawConnection client(hosted.port);
        ASSERT_TRUE(client.send_text("POST /invoke/library_roots HTTP/1.1\r\n" + c.headers +
                                     "X-Corvane-Token: secret\r\nContent-Length: 2\r\n\r\n{}"));
        EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with("HTTP/1.1 " + c.status))
            << c.what << ": " << client.received();
    }
}

// A command runs only on a whole, well-formed body: one cut short, one that stops coming and one whose
// chunks do not parse run nothing, while the same request whole does run.
TEST(LoopbackHost, APartialOrMalformedBodyRunsNoCommand) {
    HostedDesktop hosted;
    hosted.options.limits.request_deadline = std::chrono::milliseconds(500);
    ASSERT_TRUE(hosted.start());
    test::TempDir folder;
    const std::string args = R"({"path":")" + folder.str() + R"("})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", args.size());
    const struct {
        const char* what;
        std::string rest;
        bool client_ends;
        std::string answer;  // empty: closed without one
    } cases[] = {
        {"cut short by the client", "Content-Length: 100\r\n\r\n" + args.substr(0, 17), true, "HTTP/1.1 400"},
        {"stops coming", "Content-Length: 100\r\n\r\n" + args.substr(0, 17), false, ""},
        {"a chunk size that is not hex",
         "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + args + "\r\nzz\r\n", false,
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        RawConnection client(hosted.port);
        std::string head =
            request_text("POST", "/invoke/library_add_root", hosted.port, "X-Corvane-Token: secret\r\n");
        head.resize(head.size() - 2);  // the head's blank line comes with the rest
        ASSERT_TRUE(client.send_text(head + c.rest)) << c.what;
        if (c.client_ends) client.end_sending();
        ASSERT_TRUE(client.wait_for_close()) << c.what;
        if (c.answer.empty())
            EXPECT_EQ(client.received(), "") << c.what;
        else
            EXPECT_TRUE(client.received().starts_with(c.answer)) << c.what << ": " << client.received();
        EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/library_roots", hosted.auth).body, "[]")
            << c.what;
    }
    EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/library_add_root", hosted.auth, args).status, 200);
    EXPECT_NE(http_request(hosted.port, "POST", "/invoke/library_roots", hosted.auth).body, "[]");
}

// A request's head and body have one deadline together: a client that sends its head a byte at a time is
// closed when it runs out, however short the pause between its bytes.
TEST(LoopbackHost, AHeadDrippingPastItsDeadlineIsClosed) {
    HostedDesktop hosted;
    const auto deadline = std::chrono::milliseconds(600);
    hosted.options.limits.request_deadline = deadline;
    ASSERT_TRUE(hosted.start());
    RawConnection slow(hosted.port);
    const std::string head = request_text("GET", "/", hosted.port);
    const auto began = std::chrono::steady_clock::now();
    size_t sent = 0;
    bool closed = false;
    // A byte each 50 ms: the head would take three seconds.
    while (!closed && sent < head.size() && slow.send_text(head.substr(sent, 1))) {
        ++sent;
        closed = slow.closed_within(std::chrono::milliseconds(50));
    }
    if (!closed) closed = slow.wait_for_close();
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, head.size());
    EXPECT_GE(std::chrono::steady_clock::now() - began, deadline);
    EXPECT_EQ(slow.received(), "");
}

size_t thread_count() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

// Any program on the machine may open connections and send their requests a byte at a time: none of
// them holds a thread, and the page's commands on fresh connections are answered as on a quiet host.
TEST(LoopbackHost, SlowAndIdleClientsHoldNoThreadAndStallNoCommand) {
    constexpr size_t kDripping = 600;
    constexpr size_t kIdle = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of every connection live in this process.
    const rlim_t needed = 2 * (kDripping + kIdle) + 512;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
        GTEST_SKIP() << "needs " << needed << " open files; the hard limit here is " << files.rlim_max;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
        files.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    HostedDesktop hosted;
    // Held all through the test: no client is closed for its slowness before the measure is taken.
    hosted.options.limits.first_request = std::chrono::seconds(120);
    hosted.options.limits.request_deadline = std::chrono::seconds(120);
    ASSERT_TRUE(hosted.start());
    const auto fresh_command = [&] {
        std::vector<double> ms;
        for (int i = 0; i < 9; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(http_request(hosted.port, "POST", "/invoke/library_roots", hosted.auth).status, 200);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    (void)fresh_command();
    const double quiet_ms = fresh_command();
    const size_t quiet_threads = thread_count();

    std::vector<std::unique_ptr<RawConnection>> idle, dripping;
    for (size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConnection>(hosted.port));
        ASSERT_TRUE(idle.back()->open()) << i;
    }
    const std::string head = request_text("POST", "/invoke/library_roots", hosted.port);
    for (size_t i = 0; i < kDripping; ++i) {
        dripping.push_back(std::make_unique<RawConnection>(hosted.port));
        ASSERT_TRUE(dripping.back()->send_text(head.substr(0, 1))) << i;
    }
    // Each dripping client sends its next byte every few milliseconds while the commands are timed.
    std::atomic<bool> done{false};
    std::atomic<size_t> rounds{0};
    std::thread drip([&] {
        for (size_t at = 1; !done && at < head.size(); ++at) {
            for (auto& c : dripping)
                (void)c->send_text(head.substr(at, 1));
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const double loaded_ms = fresh_command();
    const size_t loaded_threads = thread_count();
    done = true;
    drip.join();
    EXPECT_GT(rounds.load(), 0u);
    // A quiet command over loopback takes well under a millisecond; the floor keeps a loaded machine's
    // jitter out of the ratio.
    EXPECT_LE(loaded_ms, 5 * std::max(quiet_ms, 2.0)) << "quiet " << quiet_ms << " ms";
    EXPECT_LE(loaded_threads, quiet_threads + 64) << "quiet " << quiet_threads;
    // The clients are still held, not dropped to make room.
    EXPECT_FALSE(idle.front()->closed_within(std::chrono::milliseconds(0)));
    EXPECT_FALSE(dripping.front()->closed_within(std::chrono::milliseconds(0)));
}

// Pictures and videos are read in pieces: a byte range of an answer is answered 206 with its place, one
// past the end 416, and several ranges at once get the whole answer.
TEST(LoopbackHost, AnswersAByteRangeOfAPicture) {
    HostedDesktop hosted(placeholder_page(),
                         [](const std::string&, SchemeResponder respond, SchemeWaiter waiter) {
                             waiter.started();
                             respond(SchemeAnswer{200, {{"Content-Type", "video/mp4"}}, "0123456789"});
                         });
    ASSERT_TRUE(hosted.start());
    const struct {
        const char* range;
        int status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},   {"bytes=8-20", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},       {"bytes=1-2,4-5", 200, "0123456789", ""},
        {"bytes=5-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        auto headers = hosted.auth;
        headers.emplace_back("Range", c.range);
        const auto answer = http_request(hosted.port, "GET", "/corvane/full/abc", headers);
        EXPECT_EQ(answer.status, c.status) << c.range;
        if (c.status != 416) {
            EXPECT_EQ(answer.body, c.body) << c.range;
        }
        const auto place = answer.headers.find("Content-Range");
        EXPECT_EQ(place == answer.headers.end() ? "" : place->second, c.content_range) << c.range;
    }
}

// A picture the cache holds is answered at once by the host's own thread; only the others go to the
// decode threads.
TEST(LoopbackHost, ACachedPictureIsAnsweredWithoutTheDecodeThreads) {
    std::mutex mutex;
    std::vector<std::string> decoded;
    HostedDesktop hosted(
        placeholder_page(),
        [&](const std::string& uri, SchemeResponder respond, SchemeWaiter waiter) {
            {
                std::lock_guard lock(mutex);
                decoded.push_back(uri);
            }
            waiter.started();
            respond(SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, "MADE"});
        },
        [](const std::string& uri) -> std::optional<SchemeAnswer> {
            if (uri != "corvane://thumbnail/cached/grid?v=1") return std::nullopt;
            return SchemeAnswer{200, {{"Content-Type", "image/jpeg"}}, "CACHED"};
        });
    ASSERT_TRUE(hosted.start());
    EXPECT_EQ(http_request(hosted.port, "GET", "/corvane/thumbnail/cached/grid?v=1", hosted.auth).body,
              "CACHED");
    EXPECT_EQ(http_request(hosted.port, "GET", "/corvane/thumbnail/other/grid?v=1", hosted.auth).body,
              "MADE");
    std::lock_guard lock(mutex);
    EXPECT_EQ(decoded, std::vector<std::string>{"corvane://thumbnail/other/grid?v=1"});
}

// ---- the real program ----

class ServedProgram {
  public:
    // Served on any free port unless `args` says otherwise (`{}`: no --port at all).
    // `wrapper` runs the program (prlimit with its limits, say).
    ServedProgram(const std::string& xdg, const std::string& token,
                  std::vector<std::string> args = {"--port", "0"}, std::vector<std::string> wrapper = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_text = {"XDG_DATA_HOME=" + xdg, "CORVANE_TOKEN=" + token,
                                             "CORVANE_LOG=debug", "HOME=" + xdg};
        // A sanitized build's program is held to the same suppressions as the tests that start it: a
        // leak inside a third-party library would otherwise end it with the leak checker's failure.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = CORVANE_PROGRAM;
        args.insert(args.begin(), {program, "--serve"});
        if (!wrapper.empty()) {
            args.insert(args.begin(), wrapper.begin(), wrapper.end());
            program = wrapper.front();
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~ServedProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The first line of standard output, waiting at most 20 seconds.
    std::string first_line() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text.substr(0, text.find('\n'));
    }

    // Sends the signal and answers the exit status, or -1 when it does not end within 20 seconds.
    int terminate(int signal_number = SIGTERM) {
        // The process descriptor turns readable the moment the child ends: the wait is on that, not on a
        // clock.
        struct Descriptor {
            int fd;
            ~Descriptor() {
                if (fd >= 0) ::close(fd);
            }
        } exited{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
        if (exited.fd < 0) return -1;
        kill(pid_, signal_number);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pollfd p{exited.fd, POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline) {
            const int ready = poll(&p, 1, 1000);
            if (ready < 0 && errno != EINTR) return -1;
            if (ready > 0) break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The port of a served program, read from the line it prints once it serves.
std::optional<uint16_t> serving_port(ServedProgram& program) {
    const std::string line = program.first_line();
    const std::string prefix = "Corvane is serving http://127.0.0.1:";
    if (!line.starts_with(prefix)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

// A command sent over HTTP that must succeed; its answer as JSON.
nlohmann::json invoke_ok(uint16_t port, const Headers& auth, const std::string& name,
                         const nlohmann::json& args) {
    auto answer = http_request(port, "POST", "/invoke/" + name, auth, args.dump());
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
}

// The event stream read on a thread of its own until `until` appears in it; `opened` is ready once
// the stream is open, so that what is started afterwards cannot be missed.
struct EventWatch {
    std::future<void> opened;
    std::future<std::string> seen;
};

EventWatch watch_events(uint16_t port, const Headers& auth, std::string until) {
    auto open = std::make_shared<std::promise<void>>();
    EventWatch watch{open->get_future(), {}};
    watch.seen = std::async(std::launch::async, [port, auth, until = std::move(until), open] {
        std::string seen;
        bool signalled = false;
        http_read_events(
            port, auth,
            [&](const std::string& text) {
                if (!signalled) {
                    signalled = true;
                    open->set_value();
                }
                seen = text;
                return seen.find(until) == std::string::npos;
            },
            20000);
        return seen;
    });
    return watch;
}

TEST(ServedProgram, AddsAndListsAPhotoFolderOverHttp) {
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    const auto xdg = scratch.path() / "xdg";
    const std::string shoot = scratch.write("Shoot/IMG_0001.JPG", "jpeg bytes");
    scratch.write("Shoot/IMG_0001.CR3", "raw bytes");
    scratch.write("Shoot/IMG_0002.JPG", test::picture(64, 48, "jpg"));
    std::filesystem::create_directories(scratch.path() / "Shoot" / "Day 2");

    ServedProgram program(xdg.string(), token);
    ASSERT_TRUE(program.started());
    const std::string line = program.first_line();
    const std::string prefix = "Corvane is serving http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const auto port_end = line.find('/', prefix.size());
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(prefix.size(), port_end - prefix.size())));
    EXPECT_EQ(line.substr(port_end), "/?token=" + token);
    const std::string host = "127.0.0.1:" + std::to_string(port);

    const Headers auth = {{"X-Corvane-Token", token}};
    const std::string folder = (scratch.path() / "Shoot").string();
    auto added =
        http_request(port, "POST", "/invoke/library_add_root", auth, nlohmann::json{{"path", folder}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(added.body)["path"], std::filesystem::canonical(folder).string());

    auto listed = http_request(port, "POST", "/invoke/library_list_folder", auth,
                               nlohmann::json{{"path", folder}}.dump());
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto listing = nlohmann::json::parse(listed.body);
    ASSERT_EQ(listing["files"].size(), 2u);
    EXPECT_EQ(listing["files"][0]["is_pair"], true);
    EXPECT_EQ(listing["folders"][0]["name"], "Day 2");

    // The image scheme answers through the host: a real thumbnail for the real JPEG, the
    // placeholder (never cached) for the file that only has a JPEG's name.
    for (const auto& file : listing["files"]) {
        const std::string id = file["asset_id"];
        const auto version = std::to_string(file["preview_version"].get<int>());
        auto thumb = http_request(port, "GET", "/corvane/thumbnail/" + id + "/grid?v=" + version, auth);
        EXPECT_EQ(thumb.status, 200) << file["name"];
        EXPECT_EQ(thumb.content_type, "image/jpeg") << file["name"];
        EXPECT_TRUE(thumb.body.starts_with("\xFF\xD8")) << file["name"];
        const bool real = file["name"] == "IMG_0002.JPG";
        const auto cache = thumb.headers.find("Cache-Control");
        ASSERT_NE(cache, thumb.headers.end()) << file["name"];
        EXPECT_EQ(cache->second == "no-store", !real) << file["name"] << " " << cache->second;
    }

    auto roots = http_request(port, "POST", "/invoke/library_roots", auth);  // empty body: {}
    ASSERT_EQ(roots.status, 200);
    EXPECT_EQ(nlohmann::json::parse(roots.body).size(), 1u);

    auto outside = http_request(port, "POST", "/invoke/library_list_folder", auth,
                                nlohmann::json{{"path", scratch.str()}}.dump());
    EXPECT_EQ(outside.status, 422);
    EXPECT_EQ(nlohmann::json::parse(outside.body)["message"], "This folder is not in the library");

    auto unknown = http_request(port, "POST", "/invoke/Library_roots", auth);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(unknown.body, "command Library_roots not found");

    // The event stream opens for the page.
    std::string seen;
    EXPECT_EQ(http_read_events(
                  port, auth,
                  [&](const std::string& text) {
                      seen = text;
                      return false;
                  },
                  10000),
              200);
    EXPECT_TRUE(seen.starts_with(":")) << seen;

    // The address printed at start sets the cookie that later requests carry.
    auto page = http_request(port, "GET", "/?token=" + token, {});
    EXPECT_EQ(page.status, 200);
    const auto cookie = page.headers.find("Set-Cookie");
    ASSERT_NE(cookie, page.headers.end());
    EXPECT_EQ(cookie->second, "corvane_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(http_request(port, "GET", "/", {{"Cookie", "corvane_token=" + token}}).status, 200);

    struct Refused {
        const char* what;
        Headers headers;
        int status;
    } refused[] = {
        {"no token", {}, 401},
        {"wrong token", {{"X-Corvane-Token", "0123456789abcdef0123456789abcdee"}}, 401},
        {"foreign origin", {{"X-Corvane-Token", token}, {"Origin", "http://evil.example"}}, 403},
        {"foreign host", {{"X-Corvane-Token", token}, {"Host", "evil.example:" + std::to_string(port)}}, 403},
    };
    for (const auto& r : refused) {
        auto answer = http_request(port, "POST", "/invoke/library_roots", r.headers);
        EXPECT_EQ(answer.status, r.status) << r.what;
        EXPECT_EQ(answer.headers.count("Access-Control-Allow-Origin"), 0u) << r.what;
    }
    EXPECT_EQ(http_request(port, "GET", "/?token=wrong", {}).status, 401);
    // A video's address carries the token, which a media element cannot send otherwise; no other route takes
    // it.
    EXPECT_EQ(http_request(port, "GET", "/corvane/video/none?token=" + token, {}).status, 404);
    EXPECT_EQ(http_request(port, "GET", "/corvane/video/none?token=wrong", {}).status, 401);
    EXPECT_EQ(http_request(port, "GET", "/corvane/full/none?token=" + token, {}).status, 401);
    EXPECT_EQ(http_request(port, "POST", "/invoke/library_roots",
                           {{"X-Corvane-Token", token}, {"Origin", "http://" + host}})
                  .status,
              200);

    EXPECT_EQ(program.terminate(), 0);
    EXPECT_TRUE(std::filesystem::exists(xdg / "com.corvane.desktop" / "corvane_library.db"));
}

// The resident memory of a process, in megabytes.
double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A header line or a body far past the limits is refused as its bytes arrive, token or not: the host
// answers 431 or 413 and never holds more than a few megabytes of it.
TEST(ServedProgram, OversizeHeadsAndBodiesAreRefusedAsTheyArrive) {
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    ServedProgram program(scratch.str(), token);
    ASSERT_TRUE(program.started());
    const auto port = serving_port(program);
    ASSERT_TRUE(port);
    ASSERT_EQ(http_request(*port, "POST", "/invoke/library_roots", {{"X-Corvane-Token", token}}).status, 200);
    const double idle_mb = rss_mb(program.pid());
    ASSERT_GT(idle_mb, 0);
    std::atomic<bool> sampling{true};
    std::atomic<double> peak_mb{idle_mb};
    std::thread sampler([&] {
        while (sampling) {
            peak_mb = std::max(peak_mb.load(), rss_mb(program.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    constexpr size_t kSize = 256u << 20;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
    const std::string with_token = host + "X-Corvane-Token: " + token + "\r\n";
    const struct {
        const char* what;
        std::string head;
        bool chunked;
        const char* status;
    } cases[] = {
        {"a header line without the token", "GET / HTTP/1.1\r\n" + host + "X-Long: ", false, "HTTP/1.1 431"},
        {"a body by its length",
         "POST /invoke/library_roots HTTP/1.1\r\n" + with_token + "Content-Length: " + std::to_string(kSize) +
             "\r\n\r\n",
         false, "HTTP/1.1 413"},
        {"a chunked body",
         "POST /invoke/library_roots HTTP/1.1\r\n" + with_token + "Transfer-Encoding: chunked\r\n\r\n", true,
         "HTTP/1.1 413"},
    };
    const std::string piece(1u << 20, 'a');
    for (const auto& c : cases) {
        RawConnection client(*port);
        ASSERT_TRUE(client.send_text(c.head)) << c.what;
        // The rest is sent on a thread of its own until the host stops taking it.
        std::thread sender([&] {
            const std::string framed = c.chunked ? "100000\r\n" + piece + "\r\n" : piece;
            for (size_t sent = 0; sent < kSize && client.send_text(framed); sent += piece.size()) {
            }
        });
        EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with(c.status))
            << c.what << ": " << client.received().substr(0, 80);
        sender.join();
    }
    sampling = false;
    sampler.join();
    EXPECT_LE(peak_mb.load() - idle_mb, 64.0) << "idle " << idle_mb << " MB";
    EXPECT_EQ(http_request(*port, "POST", "/invoke/library_roots", {{"X-Corvane-Token", token}}).status, 200);
}

// However many connections other programs hold open, the host keeps descriptors for its decodes and its
// catalogue: with few to spare, full-size pictures (made anew for each request) are still the photos
// themselves, not placeholders, and commands are answered.
TEST(ServedProgram, ShortOfDescriptorsItKeepsSomeForThePicturesAndTheCatalogue) {
    constexpr int kLimit = 256;
    constexpr size_t kHeld = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kHeld + 256)
        GTEST_SKIP() << "needs " << kHeld + 256 << " open files here; the hard limit is " << files.rlim_max;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kHeld + 256) {
        files.rlim_cur = kHeld + 256;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    for (int i = 0; i < 3; ++i)
        scratch.write("Shoot/IMG_000" + std::to_string(i) + ".JPG", test::picture(640 + 16 * i, 480, "jpg"));
    ServedProgram program(
        (scratch.path() / "xdg").string(), token, {"--port", "0"},
        {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--"});
    ASSERT_TRUE(program.started());
    const auto port = serving_port(program);
    ASSERT_TRUE(port);
    const Headers auth = {{"X-Corvane-Token", token}};
    const std::string folder = (scratch.path() / "Shoot").string();
    invoke_ok(*port, auth, "library_add_root", {{"path", folder}});
    const auto listing = invoke_ok(*port, auth, "library_list_folder", {{"path", folder}});
    ASSERT_EQ(listing["files"].size(), 3u);
    std::map<std::string, std::string> pictures;
    for (const auto& file : listing["files"]) {
        const std::string id = file["asset_id"];
        const auto answer = http_request(*port, "GET", "/corvane/full/" + id, auth);
        ASSERT_EQ(answer.status, 200);
        pictures[id] = answer.body;
    }
    std::vector<std::unique_ptr<RawConnection>> held;
    for (size_t i = 0; i < kHeld; ++i)
        held.push_back(std::make_unique<RawConnection>(*port));
    for (const auto& [id, body] : pictures) {
        const auto answer = http_request(*port, "GET", "/corvane/full/" + id, auth);
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.body, body) << "a placeholder stood in for " << id;
    }
    EXPECT_EQ(http_request(*port, "POST", "/invoke/library_roots", auth).status, 200);
}

// An interrupt ends every connection, whatever it is doing: an open event stream, a kept-alive one
// between requests, one halfway through its request; and the program ends cleanly.
TEST(ServedProgram, EndsCleanlyOnInterrupt) {
    test::TempDir scratch;
    ServedProgram program(scratch.str(), "token");
    ASSERT_TRUE(program.started());
    const auto port = serving_port(program);
    ASSERT_TRUE(port);
    RawConnection events(*port), kept(*port), halfway(*port);
    ASSERT_TRUE(events.send_text(request_text("GET", "/events", *port, "X-Corvane-Token: token\r\n")));
    ASSERT_NE(events.read_until(": connected").find(": connected"), std::string::npos);
    ASSERT_TRUE(
        kept.send_text(request_text("POST", "/invoke/library_roots", *port, "X-Corvane-Token: token\r\n")));
    ASSERT_NE(kept.read_until("[]").find("200 OK"), std::string::npos);
    ASSERT_TRUE(halfway.send_text("POST /invoke/library_roots HTTP/1.1\r\nHost: 127.0.0.1"));
    EXPECT_EQ(program.terminate(SIGINT), 0);
    EXPECT_TRUE(events.wait_for_close());
    EXPECT_TRUE(kept.wait_for_close());
    EXPECT_TRUE(halfway.wait_for_close());
}

// A listening socket on 127.0.0.1 at the given port, closed with the value; invalid when the port is
// taken.
struct Listener {
    int fd = -1;
    explicit Listener(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// The browser keeps the page's settings per address: without --port a new start takes the port of
// the last one while it is free, and any free port when it is not, never one that another host
// (or anything else) listens on.
TEST(ServedProgram, WithoutAPortTakesThePortOfItsLastStartWhileItIsFree) {
    test::TempDir scratch;
    const auto xdg = (scratch.path() / "xdg").string();
    const std::vector<std::string> no_port;
    std::optional<uint16_t> first;
    {
        ServedProgram program(xdg, "token", no_port);
        first = serving_port(program);
        ASSERT_TRUE(first);
        EXPECT_EQ(
            http_request(*first, "POST", "/invoke/library_roots", {{"X-Corvane-Token", "token"}}).status,
            200);
        ASSERT_EQ(program.terminate(), 0);
    }
    ServedProgram again(xdg, "token", no_port);
    EXPECT_EQ(serving_port(again), first);
    // A second host while the first still serves: the port is not shared between them.
    std::optional<uint16_t> second;
    {
        ServedProgram beside(xdg, "token", no_port);
        second = serving_port(beside);
        ASSERT_TRUE(second);
        EXPECT_NE(*second, *first);
        ASSERT_EQ(beside.terminate(), 0);
    }
    ASSERT_EQ(again.terminate(), 0);
    // The last start was the second host's; with its port taken by another program, any free one.
    Listener taken(*second);
    ASSERT_GE(taken.fd, 0);
    ServedProgram elsewhere(xdg, "token", no_port);
    const auto third = serving_port(elsewhere);
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *second);
    EXPECT_EQ(http_request(*third, "POST", "/invoke/library_roots", {{"X-Corvane-Token", "token"}}).status,
              200);
    EXPECT_EQ(elsewhere.terminate(), 0);
}

// The token of a served program, read from the line it prints once it serves.
std::string serving_token(ServedProgram& program) {
    const std::string line = program.first_line();
    const auto at = line.find("?token=");
    return at == std::string::npos ? std::string() : line.substr(at + 7);
}

// The page holds the token in its cookie: a host killed and started again over the same data takes
// the page back with the token it had, while a token file others could read is not trusted.
TEST(ServedProgram, WithoutAGivenTokenKeepsItsTokenForTheNextStartOverTheSameData) {
    test::TempDir scratch;
    const auto xdg = (scratch.path() / "xdg").string();
    std::string first;
    {
        ServedProgram program(xdg, "");
        first = serving_token(program);
        ASSERT_EQ(first.size(), 32u);
        ASSERT_EQ(program.terminate(SIGKILL), 128 + SIGKILL);
    }
    std::filesystem::path kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(xdg))
        if (entry.path().filename() == "loopback-token") kept = entry.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        ServedProgram again(xdg, "");
        const auto port = serving_port(again);
        ASSERT_TRUE(port);
        EXPECT_EQ(http_request(*port, "POST", "/invoke/library_roots", {{"X-Corvane-Token", first}}).status,
                  200);
        ASSERT_EQ(again.terminate(), 0);
    }
    std::filesystem::permissions(kept,
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    ServedProgram exposed(xdg, "");
    const auto other = serving_token(exposed);
    EXPECT_EQ(other.size(), 32u);
    EXPECT_NE(other, first);
    EXPECT_EQ(exposed.terminate(), 0);
}

TEST(ServedProgram, WithoutADisplayTheFolderDialogSaysToDropAFolder) {
    test::TempDir scratch;
    ServedProgram program(scratch.str(), "token");  // its environment names no display
    ASSERT_TRUE(program.started());
    const auto port = serving_port(program);
    ASSERT_TRUE(port);
    const auto answer = http_request(*port, "POST", "/invoke/pick_folder", {{"X-Corvane-Token", "token"}});
    EXPECT_EQ(answer.status, 422);
    const auto error = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_EQ(error["code"], "INTERNAL_ERROR");
    EXPECT_EQ(error["message"], "Failed to open folder picker: " + std::string(kNoFolderDialogText));
    EXPECT_EQ(program.terminate(), 0);
}

// A catalogued photo replaced by a FIFO: a reader that opens it waits for a writer that never
// comes. The decode threads may block on it; the page, the commands and the stop signal may not.
TEST(ServedProgram, KeepsServingAndStopsWhileDecodesAreStuck) {
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    scratch.write("Shoot/IMG_0001.JPG", test::picture(64, 48, "jpg"));
    ServedProgram program((scratch.path() / "xdg").string(), token);
    ASSERT_TRUE(program.started());
    const auto served = serving_port(program);
    ASSERT_TRUE(served);
    const uint16_t port = *served;
    const Headers auth = {{"X-Corvane-Token", token}};
    const auto folder = std::filesystem::canonical(scratch.path() / "Shoot").string();
    invoke_ok(port, auth, "library_add_root", {{"path", folder}});
    const auto listing = invoke_ok(port, auth, "library_list_folder", {{"path", folder}});
    ASSERT_EQ(listing["files"].size(), 1u);
    const std::string id = listing["files"][0]["asset_id"];
    std::filesystem::remove(folder + "/IMG_0001.JPG");
    ASSERT_EQ(mkfifo((folder + "/IMG_0001.JPG").c_str(), 0600), 0);

    std::vector<std::future<HttpAnswer>> images;
    for (const char* size : {"grid", "micro", "preview", "grid", "micro", "preview"})
        images.push_back(std::async(std::launch::async, [&, size] {
            return http_request(port, "GET", "/corvane/thumbnail/" + id + "/" + size, auth);
        }));
    EXPECT_EQ(http_request(port, "GET", "/", auth).status, 200);
    EXPECT_EQ(http_request(port, "GET", "/", {}).status, 401);
    EXPECT_EQ(http_request(port, "POST", "/invoke/library_roots", auth).status, 200);
    EXPECT_EQ(program.terminate(), 0);
    for (auto& image : images)
        image.wait();
}

// An interrupted card copy leaves files of every kind the library takes empty, cut to their first
// byte, to their header or in half. The folder lists every one of them, each picture of each is
// answered (the placeholder where nothing decodes), the analysis goes over them, and the program
// still answers a command and ends cleanly.
TEST(ServedProgram, ListsServesAndAnalysesDamagedFilesOfEveryKindAndKeepsAnswering) {
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Expected {
        core::model::FileRole role;
        test::Damage damage;
    };
    std::map<std::string, Expected> expected;
    for (const auto& [extension, role] : core::pairing::handled_extensions()) {
        if (role == core::model::FileRole::Sidecar) continue;
        for (test::Damage damage : test::kDamages) {
            const auto bytes = test::damaged_file(std::string(extension), damage);
            if (!bytes) continue;  // a video without the ffmpeg tool
            const std::string name = std::string(test::damage_name(damage)) + "_" + std::string(extension) +
                                     "." + core::text::to_upper(extension);
            scratch.write("Card/" + name, *bytes);
            expected[name] = {role, damage};
        }
    }
    ServedProgram program((scratch.path() / "xdg").string(), token);
    ASSERT_TRUE(program.started());
    const auto served = serving_port(program);
    ASSERT_TRUE(served);
    const uint16_t port = *served;
    const Headers auth = {{"X-Corvane-Token", token}};
    const auto folder = std::filesystem::canonical(scratch.path() / "Card").string();
    invoke_ok(port, auth, "library_add_root", {{"path", folder}});

    const auto listing = invoke_ok(port, auth, "library_list_folder", {{"path", folder}});
    ASSERT_TRUE(listing.is_object());
    ASSERT_EQ(listing["files"].size(), expected.size()) << listing.dump();
    for (const auto& file : listing["files"]) {
        const std::string name = file["name"];
        SCOPED_TRACE(name);
        const auto found = expected.find(name);
        ASSERT_NE(found, expected.end());
        const bool video = found->second.role == core::model::FileRole::Video;
        EXPECT_EQ(file["kind"], video ? "video" : "photo");
        const bool nothing_there =
            found->second.damage == test::Damage::Empty || found->second.damage == test::Damage::OneByte;
        if (nothing_there) {
            EXPECT_TRUE(file["capture_time"].is_null());
            EXPECT_TRUE(file["camera"].is_null());
        }
        const std::string id = file["asset_id"];
        for (const std::string& target :
             {"/corvane/thumbnail/" + id + "/micro", "/corvane/thumbnail/" + id + "/grid",
              "/corvane/preview/" + id, "/corvane/full/" + id}) {
            const auto answer = http_request(port, "GET", target, auth);
            EXPECT_EQ(answer.status, 200) << target;
            EXPECT_TRUE(answer.body.starts_with("\xFF\xD8")) << target;
            // Where nothing decodes, the placeholder of every undecodable file, never kept.
            if (nothing_there) {
                const auto cache = answer.headers.find("Cache-Control");
                ASSERT_NE(cache, answer.headers.end()) << target;
                EXPECT_EQ(cache->second, "no-store") << target;
            }
        }
    }

    const auto scope = invoke_ok(port, auth, "library_scope", {{"path", folder}, {"create", true}});
    const std::string session = scope["session_id"];
    // Each is answered: done, or refused where the vision models are not installed.
    for (const char* analysis : {"review_analyze", "faces_scan", "review_read_text"}) {
        const auto answer = http_request(port, "POST", std::string("/invoke/") + analysis, auth,
                                         nlohmann::json{{"sessionId", session}}.dump());
        EXPECT_TRUE(answer.status == 200 || answer.status == 422)
            << analysis << ": " << answer.status << " " << answer.body;
    }
    EXPECT_EQ(http_request(port, "POST", "/invoke/library_roots", auth).status, 200);
    EXPECT_EQ(program.terminate(), 0);
}

TEST(ServedProgram, WithoutServeThereIsNoWindowToOpenYet) {
    EXPECT_EQ(test::run_program({CORVANE_PROGRAM}), std::nullopt);
    EXPECT_EQ(test::run_program({CORVANE_PROGRAM, "--serve", "--port", "x"}), std::nullopt);
}

// The library operations over the real program: a folder made, a photo copied into it while the
// page watches the progress, the copy undone.
TEST(ServedProgram, CopiesAPhotoIntoANewFolderWithProgressOverHttp) {
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    scratch.write("Shoot/IMG_0001.JPG", "jpeg bytes");
    ServedProgram program((scratch.path() / "xdg").string(), token);
    ASSERT_TRUE(program.started());
    const auto served = serving_port(program);
    ASSERT_TRUE(served) << "the program never said where it serves";
    const uint16_t port = *served;
    const Headers auth = {{"X-Corvane-Token", token}};
    const auto invoke = [&](const std::string& name, const nlohmann::json& args) {
        return invoke_ok(port, auth, name, args);
    };
    const auto folder = std::filesystem::canonical(scratch.path() / "Shoot").string();
    invoke("library_add_root", {{"path", folder}});
    const auto listing = invoke("library_list_folder", {{"path", folder}});
    ASSERT_EQ(listing["files"].size(), 1u);
    const auto made = invoke("library_create_folder", {{"parent", folder}, {"name", "Picks"}});
    EXPECT_EQ(made["path"], folder + "/Picks");

    auto reader = watch_events(port, auth, R"("files_done":1,"files_total":1)");
    ASSERT_EQ(reader.opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto copied = invoke(
        "library_copy", {{"assetIds", {listing["files"][0]["asset_id"]}}, {"target", folder + "/Picks"}});
    EXPECT_EQ(copied["done"], 1);
    const auto seen = reader.seen.get();
    EXPECT_NE(seen.find("event: library:progress\ndata: {\"files_done\":0,\"files_total\":1,\"bytes_done\":0,"
                        "\"bytes_total\":10}\n\n"),
              std::string::npos)
        << seen;
    EXPECT_TRUE(std::filesystem::exists(folder + "/Picks/IMG_0001.JPG"));

    const auto undone = invoke("library_undo_operation", {{"operationId", copied["operation_id"]}});
    EXPECT_EQ(undone["reverted"], 1);
    EXPECT_FALSE(std::filesystem::exists(folder + "/Picks/IMG_0001.JPG"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/IMG_0001.JPG"));
}

// A folder moved onto another file system over the real program: the page sees the progress of
// the verified copy file by file, and the folder and its photo arrive whole.
TEST(ServedProgram, MovesAFolderToAnotherVolumeWithProgressOverHttp) {
    test::SecondVolume volume("256m");
    if (!volume.mounted) GTEST_SKIP() << volume.reason << "; a folder move across volumes is untested here";
    test::TempDir scratch;
    const std::string token = "0123456789abcdef0123456789abcdef";
    scratch.write("Photos/Trip/IMG_0001.JPG", "jpeg bytes");
    scratch.write("Photos/Trip/Day 2/IMG_0002.JPG", "more jpeg bytes");
    ServedProgram program((scratch.path() / "xdg").string(), token);
    ASSERT_TRUE(program.started());
    const auto served = serving_port(program);
    ASSERT_TRUE(served) << "the program never said where it serves";
    const uint16_t port = *served;
    const Headers auth = {{"X-Corvane-Token", token}};
    const auto invoke = [&](const std::string& name, const nlohmann::json& args) {
        return invoke_ok(port, auth, name, args);
    };
    const auto photos = std::filesystem::canonical(scratch.path() / "Photos").string();
    const auto card = std::filesystem::canonical(volume.path()).string();
    invoke("library_add_root", {{"path", photos}});
    invoke("library_add_root", {{"path", card}});
    const auto listing = invoke("library_list_folder", {{"path", photos + "/Trip"}});
    ASSERT_EQ(listing["files"].size(), 1u);

    auto reader = watch_events(port, auth, R"("files_done":2,"files_total":2)");
    ASSERT_EQ(reader.opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto moved = invoke("library_move_folder", {{"path", photos + "/Trip"}, {"target", card}});
    EXPECT_EQ(moved["done"], 1);
    EXPECT_EQ(moved["path"], card + "/Trip");
    EXPECT_EQ(moved["cancelled"], false);
    const auto seen = reader.seen.get();
    EXPECT_NE(seen.find("data: {\"files_done\":1,\"files_total\":2,"), std::string::npos) << seen;
    EXPECT_FALSE(std::filesystem::exists(photos + "/Trip"));
    EXPECT_TRUE(std::filesystem::exists(card + "/Trip/Day 2/IMG_0002.JPG"));
    const auto there = invoke("library_list_folder", {{"path", card + "/Trip"}});
    ASSERT_EQ(there["files"].size(), 1u);
    EXPECT_EQ(there["files"][0]["asset_id"], listing["files"][0]["asset_id"]);
}

}  // namespace
}  // namespace corvane::desktop
