// The request rules: the token, the Host and the Origin a request must carry, and the page's
// coding.
#include "loopback_rules.hpp"

#include <strings.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace corvane::desktop {

PageFiles placeholder_page() {
    PageFiles files;
    files["index.html"] = PageFile{
        "text/html; charset=utf-8",
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane</title></head>\n"
        "<body><h1>Corvane</h1><p>The backend is running. The page is not built into this program yet.</p>"
        "</body></html>\n"};
    return files;
}

// Gives 32 lowercase hex characters from 16 random bytes, the high half of a byte first: 0xa7
// becomes "a7".
std::string random_token() {
    unsigned char bytes[16] = {};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    // A short read counts as failure too; the fallback then overwrites all 16 bytes, so no zeros
    // from the initializer remain.
    if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A non-empty header wins outright, and the cookie is then not consulted. The value is only
// extracted here, not checked; a cookie with nothing after the "=" yields an empty string, not
// nullopt.
std::optional<std::string> request_token(const std::string& header, const std::string& cookie_header) {
    if (!header.empty()) return header;
    // Cookie: a=1; corvane_token=...; b=2
    size_t pos = 0;
    while (pos < cookie_header.size()) {
        size_t end = cookie_header.find(';', pos);
        if (end == std::string::npos) end = cookie_header.size();
        std::string_view pair(cookie_header.data() + pos, end - pos);
        // Browsers separate cookies with "; ", so each pair after the first starts with a space
        // that would defeat the prefix test.
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        constexpr std::string_view name = "corvane_token=";
        if (pair.starts_with(name)) return std::string(pair.substr(name.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

bool host_allowed(const std::string& host, uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool origin_allowed(const std::optional<std::string>& origin, uint16_t port) {
    // Browsers leave Origin out of many plain GETs, so absence passes; a present value must match,
    // which refuses the literal "null".
    if (!origin) return true;
    const std::string p = ":" + std::to_string(port);
    return *origin == "http://127.0.0.1" + p || *origin == "http://localhost" + p;
}

// The first item naming the coding, or "*", decides, and later items are not read. With "br;q=0,
// gzip", br is refused and gzip accepted; an empty header accepts nothing.
bool accepts_encoding(const std::string& accept_encoding, std::string_view coding) {
    size_t pos = 0;
    while (pos <= accept_encoding.size()) {
        size_t end = accept_encoding.find(',', pos);
        if (end == std::string::npos) end = accept_encoding.size();
        std::string_view item(accept_encoding.data() + pos, end - pos);
        // Advanced before the `continue`s below, which would otherwise loop on the same item for
        // ever.
        pos = end + 1;
        std::string_view params;
        if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
            params = item.substr(semi + 1);
            item = item.substr(0, semi);
        }
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        // Equal sizes keep strncasecmp within the item, which has no terminator, and stop a mere
        // prefix from matching.
        if (item.size() != coding.size() && item != "*") continue;
        if (item != "*" && strncasecmp(item.data(), coding.data(), coding.size()) != 0) continue;
        // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
        std::string p(params);
        p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
        if (const size_t q = p.find("q="); q != std::string::npos) {
            const std::string weight = p.substr(q + 2, p.find(';', q) - q - 2);
            // "0.5" contains a 5 and falls through to acceptance; "0.0" has only zeros and dots.
            if (weight.find_first_not_of("0.") == std::string::npos) return false;
        }
        return true;
    }
    return false;
}

// Compares without stopping at the first difference, so the time taken says nothing of the token.
bool same_secret(const std::string& given, const std::string& token) {
    // The early return reveals only a length mismatch, and it keeps given[i] in range below.
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    // OR never clears a bit, so one differing byte leaves diff nonzero to the end.
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

}  // namespace corvane::desktop
