/*
 * Gives the tests a loopback HTTP server, minisign keys and signatures, and small archives.
 * LoopbackServer handles one connection at a time on its own thread: serve() reads a request,
 * records it, asks the handler for an answer and sends that whole, cut short, byte by byte or
 * repeated up to a limit. requests_ and sent_ grow together under lock_, so one index describes
 * one request in both. MinisignKey writes the text format that verify_signature reads.
 */
#include "fetch_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace {

std::string b64(const std::string& bytes) {
    // The length macro counts the closing NUL, so the string is cut back afterwards: 3 bytes need
    // a buffer of 5 and leave 4 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end the
// test process. The function stops quietly on an error, so callers do not learn how much went out.
void send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

std::string status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below, so servers in
    // parallel tests do not collide.
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because serve() uses the socket and the pipe as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // The byte is never read out of the pipe, so it stays visible: it first cuts short a dripping
    // answer and then ends the outer loop in serve().
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
    // The descriptors are closed only after the join, since the thread may be polling them until
    // then.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> LoopbackServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

// In the same order as requests(). An entry stays 0 until its answer has been sent to the end or
// broken off.
std::vector<uint64_t> LoopbackServer::body_bytes_sent() const {
    std::lock_guard lock(lock_);
    return sent_;
}

// An upper estimate of the bytes the server may have counted as sent although the client never
// read them. It takes the largest receive buffer the system allows, at least 1 MiB, or 64 MiB if
// the limits cannot be read, and adds 2 MiB. A maximum of 6 MiB gives 8 MiB.
uint64_t bytes_in_flight() {
    // The server's send buffer is set small for an endless answer; the client's is the system's.
    uint64_t receive = 64u << 20;
    std::ifstream limits("/proc/sys/net/ipv4/tcp_rmem");
    uint64_t least = 0, initial = 0, most = 0;
    if (limits >> least >> initial >> most) receive = std::max<uint64_t>(most, 1u << 20);
    return receive + (2u << 20);
}

void LoopbackServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the listening socket, so a waiting connection cannot delay the shutdown.
        if (fds[1].revents) return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is not waited for. If
        // the client closes early, the partial head is still recorded and answered.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t r = ::recv(client, buf, sizeof buf, 0);
            if (r <= 0) break;
            head.append(buf, static_cast<size_t>(r));
        }
        HttpRequest req;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        {
            std::istringstream first(line);
            std::string method;
            first >> method >> req.target;
        }
        // getline removes the "\n" but leaves the "\r", so the blank line after the headers reads
        // as "\r".
        while (std::getline(lines, line) && line != "\r") {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Names are stored in lower case, so a handler finds "range" however the client
            // spelled it.
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        size_t index = 0;
        {
            // The request is recorded before the handler runs, and the lock is held only for this
            // block. A test can therefore call requests() while a slow answer is still being sent.
            std::lock_guard lock(lock_);
            index = requests_.size();
            requests_.push_back(req);
            sent_.push_back(0);
        }
        const HttpAnswer answer = handler_(req);
        std::string out =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + status_text(answer.status) + "\r\n";
        // An endless answer announces no length, so the client cannot know the size beforehand and
        // sees the end only when the connection closes.
        if (!answer.endless_up_to) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        out += "Connection: close\r\n";
        for (const auto& [k, v] : answer.headers)
            out += k + ": " + v + "\r\n";
        out += "\r\n";
        send_all(client, out.data(), out.size());
        uint64_t sent = 0;
        // An empty body is kept out of this branch, because the position is taken modulo its size.
        if (answer.endless_up_to && !answer.body.empty()) {
            // A small send buffer keeps what the count includes but the client never read small.
            const int buffer = 64 << 10;
            ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            while (sent < *answer.endless_up_to) {
                // The position follows from the count, so the repeated body stays in step after a
                // partial send. With a body of 10 bytes and 25 sent, it goes on at offset 5 with
                // at most 5 bytes.
                const size_t at = static_cast<size_t>(sent % answer.body.size());
                const size_t n = static_cast<size_t>(
                    std::min<uint64_t>(answer.body.size() - at, *answer.endless_up_to - sent));
                const ssize_t w = ::send(client, answer.body.data() + at, n, MSG_NOSIGNAL);
                if (w <= 0) break;  // the client hung up
                sent += static_cast<uint64_t>(w);
            }
        } else if (answer.drip_every) {
            const auto timeout = static_cast<int>(answer.drip_every->count());
            while (sent < answer.body.size()) {
                send_all(client, answer.body.data() + sent, 1);
                ++sent;
                // The pause between two bytes, cut short by the client hanging up or the server
                // stopping.
                pollfd wait[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
                // A result of 0 means the pause ran its full time and the next byte is due;
                // anything else ends the answer.
                if (::poll(wait, 2, timeout) != 0) break;
            }
        } else {
            // The Content-Length above still announces the whole body, so a cut answer looks like
            // a broken transfer: 100 bytes promised, 40 sent, then the connection closes. A cut
            // beyond the body's end sends the body whole.
            const size_t n = std::min(answer.body.size(), answer.cut_after.value_or(answer.body.size()));
            send_all(client, answer.body.data(), n);
            sent = n;
        }
        {
            // Counts the bytes handed to the socket, not those the client has read;
            // bytes_in_flight estimates the difference.
            std::lock_guard lock(lock_);
            sent_[index] = sent;
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
}

MinisignKey::MinisignKey() {
    // Has to come before the random bytes and the key pair, which rely on the library being set
    // up.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    keynum.resize(8);
    randombytes_buf(keynum.data(), keynum.size());
    public_key.resize(crypto_sign_PUBLICKEYBYTES);
    secret_key.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                        reinterpret_cast<unsigned char*>(secret_key.data()));
}

// Encoded twice, as verify_signature expects: the key line is base64 within the file, and the
// whole file is base64 again.
std::string MinisignKey::public_key_text() const {
    const std::string file =
        "untrusted comment: minisign public key\n" + b64("Ed" + keynum + public_key) + "\n";
    return b64(file);
}

// Mirrors verify_signature step by step, so a change to the format or the order of the signed
// bytes must be made in both places.
std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment,
                              bool prehashed) const {
    std::string message = data;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // The digest length is part of what BLAKE2b computes, so it must equal the one used for
        // checking; a shorter digest would not be a prefix of the longer one.
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    auto detached = [&](const std::string& m) {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                             reinterpret_cast<const unsigned char*>(secret_key.data()));
        return sig;
    };
    const std::string sig = detached(message);
    // Covers the raw signature bytes followed by the comment text, without the "trusted comment: "
    // prefix that is added to the file below.
    const std::string global = detached(sig + trusted_comment);
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             b64(std::string(prehashed ? "ED" : "Ed") + keynum + sig) +
                             "\ntrusted comment: " + trusted_comment + "\n" + b64(global) + "\n";
    return b64(file);
}

// Paths and link targets are handed over as given, with no check here, so tests can build archives
// with entries such as "../evil".
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("tar open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, 0644);
        switch (e.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size stands in the tar header, ahead of the data, so it has to be set before
                // the header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Type::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case TarEntry::Type::HardLink:
                // A hard link is described as a regular file with a link target; it gets no size
                // and no data of its own.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
            case TarEntry::Type::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case TarEntry::Type::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        // Only regular files carry data; the other types consist of their header alone.
        if (e.type == TarEntry::Type::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

void write_gz(const std::filesystem::path& path, const std::string& content) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The raw format stores the bare content with no tar structure around it, so the result is a
    // plain gzip file. libarchive still wants one entry of regular file type before it accepts the
    // data.
    archive_write_set_format_raw(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("gz open");
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
}

std::string sha256_hex(const std::string& data) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // The bytes are unsigned, so the shift gives an index from 0 to 15; the high half comes first
    // and AF becomes "af".
    for (unsigned char c : out) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::test
