// The loopback host: a few event loops hold every connection, read each request against its deadline
// and limits, and answer from the page, the command pools, the event hub or the image scheme.
//
// Built on Boost.Beast over Boost.Asio rather than GNU libmicrohttpd, for what this host needs:
// - One deadline for a request's head and body together. A Beast stream's timer spans a whole
//   composed read, so a client dripping a byte a second is closed when it runs out; libmicrohttpd's
//   connection timeout counts from the last byte received, which such a client renews for ever.
// - Limits as the bytes arrive, told apart: Beast's parser stops at its header limit and its body
//   limit (a Content-Length past it is refused before any body byte), so the answer is 431 or 413;
//   libmicrohttpd bounds a connection's memory pool and answers its own fixed error.
// - Waits that hold no thread. An image request waiting for its decode, an event stream waiting for
//   its next event and a command on the pool are each a handler posted back to the loop, and the
//   socket of a waiting picture is watched for its browser letting go of it; libmicrohttpd suspends
//   and resumes connections too, but watches no suspended socket.
// - The rules (token, Host, Origin), ranges and keep-alive are this host's own either way. Beast is in
//   Debian's Boost 1.74: 1.81's headers conflict with 1.74's, which the test photos' packages need.
//
// A new route: a branch in Session::dispatch, for a path the page and the fixed protocol name.
#include "corvane/desktop/loopback_host.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "corvane/core/log.hpp"
#include "corvane/desktop/blocking_pool.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/desktop/web_files.hpp"
#include "corvane/image/decode_pool.hpp"
#include "loopback_image_wait.hpp"
#include "loopback_port.hpp"
#include "loopback_rules.hpp"

namespace corvane::desktop {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Answer = http::response<http::string_body>;

constexpr std::string_view kLogTarget = "corvane_desktop_lib::loopback";
// Threads that run the quick commands the command layer runs on its caller's thread; more wait for one.
constexpr size_t kCommandThreads = 16;
// How long stop() waits for the commands running.
constexpr auto kShutdownWait = std::chrono::milliseconds(500);
// Descriptors kept for the decodes, the catalogue and the program's own files, whatever clients open.
constexpr size_t kReservedDescriptors = 256;
constexpr size_t kMostConnections = 4096;
// After an accept failed for want of descriptors, the listening socket stays readable: wait a little.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// What a refused request may still send is read and dropped, up to this, so that the client reads its
// answer before the connection ends.
constexpr size_t kDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::milliseconds(500);

size_t connection_cap(const HostLimits& limits) {
    if (limits.connections) return std::max<size_t>(1, *limits.connections);
    rlimit r{};
    size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0)
        soft = r.rlim_cur == RLIM_INFINITY ? kMostConnections * 2 : static_cast<size_t>(r.rlim_cur);
    const size_t reserve = std::min(soft / 2, kReservedDescriptors);
    return std::clamp<size_t>(soft - reserve, 16, kMostConnections);
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out.push_back(static_cast<char>(value));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The value of `name` in a query ("a=1&token=x"), decoded; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return percent_decoded(pair.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

Answer plain(unsigned status, std::string_view text) {
    Answer res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    return res;
}

Answer unavailable(std::string_view text) {
    Answer res = plain(503, text);
    res.set(http::field::cache_control, "no-store");
    return res;
}

using protocol::byte_range;

class Session;

// One event loop on a thread of its own and the connections it holds, touched on that thread only.
// The connections are dealt out among a few loops in turn: a burst of slow clients' bytes is then
// spread over as many threads, and the page's requests wait behind a share of it only.
struct Loop {
    net::io_context context{1};
    // The connections open, by a number never used again.
    std::map<uint64_t, std::weak_ptr<Session>> sessions;
    uint64_t next_session = 0;
    size_t cap = 0;
    // A loop with no connection yet still runs: what is posted to it later is done.
    net::executor_work_guard<net::io_context::executor_type> keep_running{context.get_executor()};
    std::thread thread;

    // Each loop accepts on its own descriptor of the one listening socket: a new connection is the
    // loop's that takes it, with no hand-over to another thread.
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> accept_pause;

    void accept(struct HostCore& core);
    void on_accept(HostCore& core, beast::error_code ec, tcp::socket socket);
    void admit(HostCore& core, tcp::socket socket);
    // Closes the connection that has waited longest without a request, else the one that has taken
    // longest over its request; false when every connection is being answered.
    bool make_room();
    void close_all();
};

// What the loops' handlers share. Kept by shared_ptr: the command pool's jobs and the decodes' wakes
// hold it while they post back, so the loop they post to is never gone under them.
struct HostCore : std::enable_shared_from_this<HostCore> {
    CommandHandler& handler;
    std::shared_ptr<EventHub> events;
    std::string token;
    PageFiles page;
    SchemeHandler scheme;
    SchemeAtOnce at_once;
    SchemeFiles files;
    uint16_t port = 0;
    std::chrono::milliseconds image_wait{30000};
    HostLimits limits;
    std::shared_ptr<DecodeWatch> decodes = std::make_shared<DecodeWatch>(image::decode_thread_count());
    BlockingPool* commands = nullptr;
    std::atomic<bool> stopping{false};

    std::vector<std::unique_ptr<Loop>> loops;

    HostCore(CommandHandler& h, std::shared_ptr<EventHub> e, std::string t, PageFiles p, SchemeHandler s,
             SchemeAtOnce a, SchemeFiles f)
        : handler(h),
          events(std::move(e)),
          token(std::move(t)),
          page(std::move(p)),
          scheme(std::move(s)),
          at_once(std::move(a)),
          files(std::move(f)) {}
};

// One connection, from its accept to its close. Its handlers hold it; the core holds it weakly.
class Session : public std::enable_shared_from_this<Session> {
  public:
    enum class Phase { Silent, Reading, Busy, Closed };

    Session(HostCore& core, Loop& loop, tcp::socket socket, uint64_t id)
        : core_(core),
          loop_(loop),
          id_(id),
          socket_(std::move(socket)),
          deadline_(loop.context),
          buffer_(core.limits.header_bytes + 65536),
          timer_(loop.context) {}

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return since_; }

    void begin() { wait_for_request(); }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        loop_.sessions.erase(id_);
        end_image(core_.stopping ? ImageState::Stopping : ImageState::Withdrawn);
        if (subscriber_) core_.events->unsubscribe(subscriber_);
        subscriber_.reset();
        beast::error_code ec;
        deadline_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

  private:
    // Past the deadline the connection closes, and whatever waits on it ends. A later arm or a disarm
    // makes an earlier deadline stale: it is armed once per phase, never per read.
    void arm(std::chrono::milliseconds limit) {
        const uint64_t round = ++deadline_round_;
        deadline_.expires_after(limit);
        deadline_.async_wait(
            [weak = std::weak_ptr<Session>(shared_from_this()), round](beast::error_code ec) {
                auto self = weak.lock();
                if (ec || !self || round != self->deadline_round_ || self->phase_ == Phase::Closed) return;
                if (self->phase_ == Phase::Reading)
                    core::log::debug(kLogTarget, "A request did not arrive whole in time");
                self->close();
            });
    }
    void disarm() {
        ++deadline_round_;
        deadline_.cancel();
    }

    // ---- reading ----

    void wait_for_request() {
        if (buffer_.size() > 0) return read_request();
        phase_ = Phase::Silent;
        since_ = Clock::now();
        arm(served_ ? core_.limits.next_request : core_.limits.first_request);
        socket_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (self->phase_ == Phase::Closed) return;
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_request();
                                });
    }

    void read_request() {
        phase_ = Phase::Reading;
        since_ = Clock::now();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_.limits.header_bytes));
        parser_->body_limit(core_.limits.body_bytes);
        arm(core_.limits.request_deadline);
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (phase_ == Phase::Closed) return;
        if (ec) return refuse_read(ec);
        const Request& req = parser_->get();
        if (static_cast<size_t>(std::distance(req.begin(), req.end())) > core_.limits.header_fields)
            return refuse(plain(431, "Too many header fields"));
        // A request the rules refuse is answered before its body is read: no stranger sends a body.
        if (auto refusal = rules_refusal(req)) return refuse(std::move(*refusal), !parser_->is_done());
        if (parser_->is_done()) return dispatch();
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code e, size_t) {
                             if (self->phase_ == Phase::Closed) return;
                             if (e) return self->refuse_read(e);
                             self->dispatch();
                         });
    }

    // A read that ended before a whole request: what the client is told, if anything, and the close.
    void refuse_read(beast::error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return refuse(plain(431, "The request's header is too large"), true);
        if (ec == http::error::body_limit) return refuse(plain(413, "The request's body is too large"), true);
        // Past its deadline the connection is closed already; a client that left gets no answer.
        const bool parse_fault = ec.category() == http::make_error_code(http::error::bad_method).category();
        if (ec == http::error::end_of_stream || !parse_fault) return close();
        // A partial or malformed request runs nothing.
        refuse(plain(400, ec == http::error::partial_message ? "The request did not arrive whole"
                                                             : "Malformed request"),
               true);
    }

    // The Host, Origin and token rules; the refusal's answer, or none.
    std::optional<Answer> rules_refusal(const Request& req) const {
        const auto hosts = req.count(http::field::host);
        if (hosts != 1)
            return plain(400, hosts == 0 ? "The request names no host" : "The request names two hosts");
        if (!host_allowed(std::string(req[http::field::host]), core_.port))
            return plain(403, "Forbidden host");
        const auto origins = req.count(http::field::origin);
        std::optional<std::string> origin;
        if (origins == 1) origin = std::string(req[http::field::origin]);
        if (origins > 1 || (origin && origin->empty()) || !origin_allowed(origin, core_.port))
            return plain(403, "Forbidden origin");
        auto given =
            request_token(std::string(req["X-Corvane-Token"]), std::string(req[http::field::cookie]));
        const std::string_view target(req.target().data(), req.target().size());
        const size_t question = target.find('?');
        // The address printed at start carries the token once; its answer turns it into the cookie. A video's
        // address carries it too: a media element sends no header of the page's, and the window's page, of
        // another origin, no cookie.
        const bool video = target.starts_with("/corvane/video/");
        if (req.method() == http::verb::get && (target.substr(0, question) == "/" || video) &&
            question != std::string_view::npos) {
            if (auto in_query = query_value(target.substr(question + 1), "token"))
                given = std::move(in_query);
        }
        if (!given || !same_secret(*given, core_.token)) return plain(401, "Missing or wrong token");
        return std::nullopt;
    }

    // ---- routes ----

    void dispatch() {
        // The request is whole: what it waits for now (a command, a picture, events) has no deadline here.
        disarm();
        phase_ = Phase::Busy;
        Request& req = parser_->get();
        keep_alive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;
        range_ = std::string(req[http::field::range]);
        const std::string target(req.target());
        const std::string path = percent_decoded(std::string_view(target).substr(0, target.find('?')));
        const bool get = req.method() == http::verb::get || head_;
        if (req.method() == http::verb::post && path.starts_with("/invoke/") &&
            path.find('/', 8) == std::string::npos)
            return invoke(path.substr(8), std::move(req.body()));
        if (get && path == "/events") return event_stream();
        if (get && target.starts_with("/corvane/"))
            return image(target.substr(std::string_view("/corvane/").size()));
        if (get) return page_file(path, target, req);
        reply(plain(404, "Not found"));
    }

    void page_file(const std::string& path, const std::string& target, const Request& req) {
        const std::string name = path == "/" ? "index.html" : path.substr(1);
        const auto file = core_.page.find(name);
        if (file == core_.page.end()) {
            // Browsers ask for the icon on their own; a page without one gets the program's.
            if (name == "favicon.ico") {
                Answer res{http::status::ok, 11};
                res.set(http::field::content_type, "image/png");
                res.set(http::field::cache_control, "max-age=86400");
                res.body() = std::string(builtin_icon_png());
                return reply(std::move(res));
            }
            return reply(plain(404, "Not found"));
        }
        Answer res{http::status::ok, 11};
        res.set(http::field::content_type, file->second.content_type);
        if (path == "/" && target.find('?') != std::string::npos &&
            query_value(std::string_view(target).substr(target.find('?') + 1), "token"))
            res.set(http::field::set_cookie,
                    "corvane_token=" + core_.token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set("X-Content-Type-Options", "nosniff");
        if (!file->second.brotli.empty()) {
            res.set(http::field::vary, "Accept-Encoding");
            if (accepts_encoding(std::string(req[http::field::accept_encoding]), "br")) {
                res.set(http::field::content_encoding, "br");
                res.body() = std::string(file->second.brotli);
                return reply(std::move(res));
            }
        }
        res.body() = file->second.body;
        reply(std::move(res));
    }

    void invoke(std::string name, std::string body) {
        auto core = core_.shared_from_this();
        auto self = shared_from_this();
        auto answer = [core, self](Reply r) {
            net::post(self->loop_.context,
                      [self, r = std::move(r)]() mutable { self->command_done(std::move(r)); });
        };
        // A blocking command is handed straight to the command layer's own bounded pool, which reads its
        // arguments there; one the layer runs on its caller's thread goes to the host's pool, off the loop.
        const CommandInfo* info = find_command(name);
        if (info && info->runs != Runs::Handler) return core_.handler.invoke(name, body, std::move(answer));
        const bool taken =
            core_.commands && core_.commands->submit([core, name = std::move(name), body = std::move(body),
                                                      answer = std::move(answer)]() mutable {
                core->handler.invoke(name, body, std::move(answer));
            });
        if (!taken) reply(unavailable("The host is stopping"));
    }

    void command_done(Reply r) {
        if (phase_ == Phase::Closed) return;
        switch (r.kind) {
            case Reply::Kind::Ok:
            case Reply::Kind::Failed: {
                Answer res{r.kind == Reply::Kind::Ok ? http::status::ok : http::status::unprocessable_entity,
                           11};
                res.set(http::field::content_type, "application/json");
                res.body() = std::move(r.body);
                return reply(std::move(res));
            }
            case Reply::Kind::Rejected:
                return reply(plain(400, r.body));
        }
    }

    // ---- the event stream ----

    void event_stream() {
        std::weak_ptr<Session> weak = shared_from_this();
        std::weak_ptr<HostCore> core = core_.shared_from_this();
        subscriber_ = core_.events->subscribe([weak, core, loop = &loop_] {
            if (auto c = core.lock())
                net::post(loop->context, [weak] {
                    if (auto s = weak.lock()) s->pump_events();
                });
        });
        // A comment first: once a client has read it, every later event reaches it.
        outbox_ =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            chunk(": connected\n\n");
        watch_peer();
        pump_events();
    }

    static std::string chunk(std::string_view text) {
        char size[20];
        const auto end = std::to_chars(size, size + sizeof size, text.size(), 16).ptr;
        std::string out(size, end);
        out.append("\r\n").append(text).append("\r\n");
        return out;
    }

    void pump_events() {
        if (phase_ == Phase::Closed || !subscriber_) return;
        for (auto& text : core_.events->take(*subscriber_))
            outbox_ += chunk(text);
        if (core_.events->closed() && !last_chunk_) {
            last_chunk_ = true;
            outbox_ += "0\r\n\r\n";
        }
        if (writing_ || outbox_.empty()) return;
        writing_ = true;
        sending_ = std::move(outbox_);
        outbox_.clear();
        arm(core_.limits.write_deadline);
        net::async_write(socket_, net::buffer(sending_),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->writing_ = false;
                             if (self->phase_ == Phase::Closed) return;
                             if (ec || (self->last_chunk_ && self->outbox_.empty())) return self->close();
                             self->disarm();
                             self->pump_events();
                         });
    }

    // Waits for the client to end the connection while its answer is not ready (an event stream, a
    // picture being made): a browser that lets go of a picture (a card scrolled past) closes it, and the
    // decode threads then never make what nobody will see.
    void watch_peer() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->phase_ != Phase::Busy) return;
            char byte = 0;
            const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return self->close();
            // Bytes of a next request come after this answer; until then nothing more is watched.
            if (n < 0) self->watch_peer();
        });
    }

    // ---- pictures ----

    void image(const std::string& rest) {
        const std::string uri = "corvane://" + rest;
        if (core_.files.takes && core_.files.answer && core_.files.takes(uri)) return file_part(uri);
        if (core_.at_once) {
            if (auto answer = core_.at_once(uri)) return reply_picture(std::move(*answer));
        }
        if (!core_.scheme) return reply(plain(404, "Not found"));
        // Every decode thread held on a decode that does not end: this picture would wait for good.
        if (core_.decodes->all_held(WaitClock::now(), core_.image_wait))
            return reply(
                unavailable("No decode thread is free: each is held by a picture that does not end"));
        std::weak_ptr<Session> weak = shared_from_this();
        std::weak_ptr<HostCore> core = core_.shared_from_this();
        auto wait = std::make_shared<ImageWait>(core_.decodes, [weak, core, loop = &loop_] {
            if (auto c = core.lock())
                net::post(loop->context, [weak] {
                    if (auto s = weak.lock()) s->look_at_picture();
                });
        });
        image_ = wait;
        core_.scheme(
            uri, [wait](SchemeAnswer a) { wait->answer(std::move(a)); },
            SchemeWaiter{[wait] { return wait->waiting(); }, [wait] { wait->begin(); }});
        watch_peer();
        look_at_picture();
    }

    // A file read by ranges: the read may wait on the disk, so it runs on the command pool, and its
    // answer already holds the range asked for.
    void file_part(const std::string& uri) {
        auto core = core_.shared_from_this();
        auto self = shared_from_this();
        const bool taken = core_.commands && core_.commands->submit([core, self, uri, range = range_] {
            auto answer = core->files.answer(uri, range);
            net::post(self->loop_.context, [self, answer = std::move(answer)]() mutable {
                if (self->phase_ == Phase::Closed) return;
                Answer res{static_cast<http::status>(answer.status), 11};
                for (auto& [name, value] : answer.headers)
                    res.insert(name, value);
                res.body() = std::move(answer.body);
                self->reply(std::move(res));
            });
        });
        if (!taken) reply(unavailable("The host is stopping"));
    }

    void look_at_picture() {
        if (phase_ != Phase::Busy || !image_) return;
        const auto look = image_->look();
        const auto now = WaitClock::now();
        WaitClock::time_point deadline;
        switch (look.state) {
            case ImageState::Answered: {
                auto answer = image_->take_answer();
                end_image(ImageState::Withdrawn);
                if (!answer) return reply(plain(500, "The image request was dropped"));
                return reply_picture(std::move(*answer));
            }
            case ImageState::Begun:
                // A decode that never ends (a file that blocks its reader) must not hold this
                // connection: the page gets an answer it can retry.
                deadline = *look.began + core_.image_wait;
                if (deadline <= now) {
                    end_image(ImageState::Withdrawn);
                    return reply(unavailable("The image is taking too long to decode"));
                }
                break;
            case ImageState::Queued:
                // Behind other work a picture waits for its turn however long it takes; only when no
                // thread will ever take it does it give up.
                if (core_.decodes->all_held(now, core_.image_wait)) {
                    end_image(ImageState::Withdrawn);
                    return reply(
                        unavailable("No decode thread is free: each is held by a picture that does not end"));
                }
                deadline = core_.decodes->next_look(now, core_.image_wait);
                break;
            case ImageState::Withdrawn:
            case ImageState::Stopping:
                return close();
        }
        timer_.expires_at(deadline);
        timer_.async_wait([weak = std::weak_ptr<Session>(shared_from_this())](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->look_at_picture();
        });
    }

    void end_image(ImageState why) {
        if (!image_) return;
        image_->leave(why);
        image_.reset();
        timer_.cancel();
        beast::error_code ec;
        socket_.cancel(ec);
    }

    void reply_picture(SchemeAnswer a) {
        Answer res{static_cast<http::status>(a.status), 11};
        for (auto& [name, value] : a.headers)
            res.insert(name, value);
        if (a.status == 200) {
            res.set(http::field::accept_ranges, "bytes");
            if (auto range = byte_range(range_, a.body.size())) {
                if (!range->satisfiable) {
                    Answer refused = plain(416, "Range not satisfiable");
                    refused.set(http::field::content_range, "bytes */" + std::to_string(a.body.size()));
                    return reply(std::move(refused));
                }
                res.result(http::status::partial_content);
                res.set(http::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                                        std::to_string(range->last) + "/" +
                                                        std::to_string(a.body.size()));
                res.body() = a.body.substr(range->first, range->last - range->first + 1);
                return reply(std::move(res));
            }
        }
        res.body() = std::move(a.body);
        reply(std::move(res));
    }

    // ---- writing ----

    void reply(Answer res) {
        const bool keep = keep_alive_ && !core_.stopping;
        res.keep_alive(keep);
        if (keep)
            res.set(http::field::keep_alive,
                    "timeout=" + std::to_string(core_.limits.next_request.count() / 1000));
        res.prepare_payload();
        if (head_) res.body().clear();
        answer_ = std::make_unique<Answer>(std::move(res));
        arm(core_.limits.write_deadline);
        http::async_write(socket_, *answer_, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
            self->answer_.reset();
            if (self->phase_ == Phase::Closed) return;
            if (ec || !keep) return self->close();
            self->served_ = true;
            self->wait_for_request();
        });
    }

    // Answers a request whose rest is not read, and ends the connection: what the client still sends
    // is read and dropped for a moment, so that it reads the answer rather than a reset.
    void refuse(Answer res, bool drain = false) {
        phase_ = Phase::Busy;
        keep_alive_ = false;
        res.keep_alive(false);
        res.prepare_payload();
        answer_ = std::make_unique<Answer>(std::move(res));
        arm(core_.limits.write_deadline);
        http::async_write(socket_, *answer_,
                          [self = shared_from_this(), drain](beast::error_code ec, size_t) {
                              self->answer_.reset();
                              if (self->phase_ == Phase::Closed) return;
                              if (ec || !drain) return self->close();
                              beast::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                              self->drained_ = 0;
                              self->arm(kDrainTime);
                              self->drain();
                          });
    }

    void drain() {
        buffer_.clear();
        socket_.async_read_some(buffer_.prepare(65536),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (self->phase_ == Phase::Closed) return;
                                    self->drained_ += n;
                                    if (ec || self->drained_ >= kDrainBytes) return self->close();
                                    self->drain();
                                });
    }

    HostCore& core_;
    Loop& loop_;
    uint64_t id_;
    tcp::socket socket_;
    // One deadline at a time: the wait for a request, the request's head and body, an answer's write.
    net::steady_timer deadline_;
    uint64_t deadline_round_ = 0;
    beast::flat_buffer buffer_;
    net::steady_timer timer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<Answer> answer_;
    Phase phase_ = Phase::Silent;
    Clock::time_point since_ = Clock::now();
    bool served_ = false;
    bool keep_alive_ = true;
    bool head_ = false;
    std::string range_;
    size_t drained_ = 0;
    std::shared_ptr<ImageWait> image_;
    std::shared_ptr<EventHub::Subscriber> subscriber_;
    std::string outbox_;
    std::string sending_;
    bool writing_ = false;
    bool last_chunk_ = false;
};

void Loop::accept(HostCore& core) {
    acceptor->async_accept(
        [this, &core](beast::error_code ec, tcp::socket socket) { on_accept(core, ec, std::move(socket)); });
}

void Loop::on_accept(HostCore& core, beast::error_code ec, tcp::socket socket) {
    if (core.stopping || !acceptor->is_open()) return;
    if (ec) {
        // Out of descriptors: a silent connection makes room, and the loop waits before trying again.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
            ec == net::error::no_memory) {
            (void)make_room();
            accept_pause->expires_after(kAcceptPause);
            accept_pause->async_wait([this, &core](beast::error_code e) {
                if (!e) accept(core);
            });
            return;
        }
        return accept(core);
    }
    admit(core, std::move(socket));
    accept(core);
}

void Loop::admit(HostCore& core, tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (sessions.size() >= cap && !make_room()) return;
    const uint64_t id = next_session++;
    auto session = std::make_shared<Session>(core, *this, std::move(socket), id);
    sessions.emplace(id, session);
    session->begin();
}

bool Loop::make_room() {
    std::shared_ptr<Session> oldest;
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto s = it->second.lock();
        if (!s) {
            it = sessions.erase(it);
            continue;
        }
        ++it;
        const auto rank = [](const Session& x) { return x.phase() == Session::Phase::Silent ? 0 : 1; };
        if (s->phase() != Session::Phase::Silent && s->phase() != Session::Phase::Reading) continue;
        if (!oldest || rank(*s) < rank(*oldest) ||
            (rank(*s) == rank(*oldest) && s->since() < oldest->since()))
            oldest = s;
    }
    if (!oldest) return sessions.size() < cap;
    oldest->close();
    return true;
}

void Loop::close_all() {
    std::vector<std::shared_ptr<Session>> open;
    for (auto& [id, weak] : sessions)
        if (auto s = weak.lock()) open.push_back(std::move(s));
    for (auto& s : open)
        s->close();
    sessions.clear();
}

// How many loops hold the connections: a few, as the machine has cores for them.
size_t loop_count() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace

struct LoopbackHost::Impl {
    std::shared_ptr<HostCore> core;
    BlockingPool commands{std::chrono::seconds(10), kCommandThreads};
    bool started = false;
    bool stopped = false;
    bool stuck = false;
};

LoopbackHost::LoopbackHost(CommandHandler& handler, std::shared_ptr<EventHub> events, std::string token,
                           PageFiles page, SchemeHandler scheme, SchemeAtOnce at_once, SchemeFiles files)
    : impl_(std::make_unique<Impl>()) {
    impl_->core = std::make_shared<HostCore>(handler, std::move(events), std::move(token), std::move(page),
                                             std::move(scheme), std::move(at_once), std::move(files));
    impl_->core->commands = &impl_->commands;
}

LoopbackHost::~LoopbackHost() {
    // Commands still stuck use this host's pool: it is left to the end of the process rather than
    // freed under them.
    if (!stop()) (void)impl_.release();
}

std::optional<uint16_t> LoopbackHost::start(uint16_t port, uint16_t preferred) {
    HostStart options;
    options.port = port;
    options.preferred = preferred;
    return start(options);
}

std::optional<uint16_t> LoopbackHost::start(const HostStart& options) {
    if (impl_->started) return std::nullopt;
    auto& core = *impl_->core;
    core.image_wait = options.image_wait;
    core.limits = options.limits;
    if (options.decode_threads) core.decodes->set_threads(*options.decode_threads);
    const size_t loops = loop_count();
    const size_t cap = connection_cap(options.limits);
    for (size_t i = 0; i < loops; ++i) {
        core.loops.push_back(std::make_unique<Loop>());
        core.loops.back()->cap = std::max<size_t>(1, cap / loops + (i < cap % loops ? 1 : 0));
    }
    auto bound = bind_loopback(options.port, options.preferred);
    if (!bound) return std::nullopt;
    for (auto& loop : core.loops) {
        // The last loop takes the bound descriptor itself, the others a duplicate of it.
        core::file_ops::UniqueFd own(loop == core.loops.back()
                                         ? bound->socket.release()
                                         : ::fcntl(bound->socket.get(), F_DUPFD_CLOEXEC, 0));
        if (!own) return std::nullopt;
        beast::error_code ec;
        loop->acceptor.emplace(loop->context);
        loop->accept_pause.emplace(loop->context);
        loop->acceptor->assign(tcp::v4(), own.get(), ec);
        if (ec) return std::nullopt;
        (void)own.release();
    }
    core.port = bound->port;
    impl_->started = true;
    for (auto& loop : core.loops)
        loop->accept(core);
    for (auto& loop : core.loops)
        loop->thread = std::thread([c = impl_->core, l = loop.get()] { l->context.run(); });
    return core.port;
}

bool LoopbackHost::stop() {
    if (!impl_->started || impl_->stopped) return !impl_->stuck;
    impl_->stopped = true;
    auto& core = *impl_->core;
    core.stopping = true;
    core.events->close();
    for (auto& loop : core.loops)
        net::post(loop->context, [l = loop.get()] {
            beast::error_code ignored;
            if (l->acceptor) l->acceptor->close(ignored);
            if (l->accept_pause) l->accept_pause->cancel();
            l->close_all();
            l->context.stop();
        });
    for (auto& loop : core.loops)
        if (loop->thread.joinable()) loop->thread.join();
    impl_->stuck = !impl_->commands.shutdown(kShutdownWait);
    if (impl_->stuck) core::log::warn(kLogTarget, "Commands still running as the host stops");
    return !impl_->stuck;
}

std::string LoopbackHost::ready_line() const {
    return "Corvane is serving http://127.0.0.1:" + std::to_string(impl_->core->port) +
           "/?token=" + impl_->core->token;
}

}  // namespace corvane::desktop
