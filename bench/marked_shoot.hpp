// The photos of a finish bench: small JPEGs (or RAW files) made of an EXIF block and bytes of
// their own, named as a camera names them, shared by the in-process bench and the one that asks
// `corvane --serve` as the page does.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "exif_fixture.hpp"

namespace corvane::bench::marked_shoot {

namespace fx = corvane::test::exif_fixture;

inline std::string photo_bytes(int i, size_t picture_bytes = 48 * 1024, bool packet = false) {
    // A JPEG's Exif block with an upright orientation, then bytes of its own as the picture (in
    // segments of at most 64 KiB, as a larger picture's are); with `packet`, an XMP packet with the
    // padding exiftool and cameras leave.
    std::vector<std::string> segments = {
        fx::exif_segment(fx::tiff(true, {fx::short_entry(256, 64), fx::short_entry(274, 1)}))};
    if (packet) {
        segments.push_back(fx::segment(
            0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                      "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"0\"/>"
                      "</rdf:RDF></x:xmpmeta>\n" +
                      std::string(2048, ' ') + "\n<?xpacket end=\"w\"?>"));
    }
    constexpr size_t kSegment = 65000;
    for (size_t left = picture_bytes; left > 0; left -= std::min(left, kSegment))
        segments.push_back(
            fx::segment(0xFE, std::string(std::min(left, kSegment), static_cast<char>('a' + i % 26))));
    return fx::jpeg(segments);
}

inline std::string name_of(int i, bool raw = false) {
    char buf[32];
    std::snprintf(buf, sizeof buf, raw ? "DSC_%05d.NEF" : "DSC_%05d.jpg", i);
    return buf;
}

}  // namespace corvane::bench::marked_shoot
