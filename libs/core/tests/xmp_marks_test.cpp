// The stars and labels editors write, read as exiftool reads them: by namespace, only as the
// photo's own properties, with references decoded; the files they stand in tagged by exiftool.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/xmp_marks.hpp"
#include "exif_fixture.hpp"
#include "run_program.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops::xmp;
namespace fs = std::filesystem;

namespace {

// The wrapper around the test descriptions. It declares x and rdf but not xmp, so each case
// decides how, or whether, the xmp prefix is bound.
const std::string kRdfOpen =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
const std::string kRdfClose = " </rdf:RDF>\n</x:xmpmeta>\n";
// Kept apart from any prefix because the cases bind this same address to xmp, to xap and as a
// default namespace.
const std::string kXmpNs = "http://ns.adobe.com/xap/1.0/";

std::string packet(const std::string& descriptions) {
    return kRdfOpen + descriptions + kRdfClose;
}

// Without a body the description closes itself and holds attributes alone; with one, the body
// becomes its child elements before a closing tag. That lets a case put a mark in either form, or
// in both at once.
std::string description(const std::string& attributes, const std::string& body = "") {
    return "  <rdf:Description rdf:about=\"\" " + attributes + (body.empty() ? "/>\n" : ">\n" + body) +
           (body.empty() ? "" : "  </rdf:Description>\n");
}

// An empty optional means the mark is absent, which differs from a rating of 0: that is a value
// read from the file and means no stars.
EditorMarks marks(std::optional<int> rating, std::optional<std::string> label) {
    return EditorMarks{rating, std::move(label)};
}

// One input text and the marks it must give; `what` names the case in a failure's trace.
struct Case {
    const char* what;
    std::string text;
    EditorMarks expected;
};

TEST(XmpMarks, ReadsTheMarksAsEditorsWriteThem) {
    const std::string ns = "xmlns:xmp=\"" + kXmpNs + "\" ";
    // Ratings are whole numbers from -1 to 5 once blanks are trimmed: " +5 " gives 5 and "3.0"
    // gives 3, but "2.5", "6" and "-2" give none. A bad rating is no error and does not cost the
    // label beside it, as "four" with "Red" shows. References are decoded before the number is
    // read, so "&#52;" is the character 4 and rates 4. Labels are trimmed but otherwise free text,
    // and an empty one counts as absent.
    const std::vector<Case> cases = {
        {"Lightroom: attributes of the description",
         packet(description(ns + "xmp:Rating=\"3\" xmp:Label=\"Red\"")), marks(3, "Red")},
        {"exiftool: elements of their own, single quotes",
         packet(description("xmlns:xmp='" + kXmpNs + "'",
                            "   <xmp:Rating>4</xmp:Rating>\n   <xmp:Label>Green</xmp:Label>\n")),
         marks(4, "Green")},
        {"the marks in two descriptions",
         packet(description(ns + "xmp:Rating=\"2\"") + description(ns + "xmp:Label=\"Blue\"")),
         marks(2, "Blue")},
        {"any prefix bound to the namespace",
         packet(description("xmlns:xap=\"" + kXmpNs + "\" xap:Rating=\"5\" xap:Label=\"Purple\"")),
         marks(5, "Purple")},
        {"the default namespace on an element",
         packet(description("", "   <Rating xmlns=\"" + kXmpNs + "\">1</Rating>\n")), marks(1, std::nullopt)},
        {"an undeclared xmp prefix, as exiftool takes it", packet(description("xmp:Rating=\"2\"")),
         marks(2, std::nullopt)},
        {"xmp bound to another namespace",
         packet(description("xmlns:xmp=\"http://example.com/other/\" xmp:Rating=\"2\" xmp:Label=\"Red\"")),
         marks(std::nullopt, std::nullopt)},
        {"references decoded",
         packet(description(ns + "xmp:Rating=\"&#52;\" xmp:Label=\"R&#101;d &amp; more\"")),
         marks(4, "Red & more")},
        {"rejected", packet(description(ns + "xmp:Rating=\"-1\"")), marks(-1, std::nullopt)},
        {"no stars", packet(description(ns + "xmp:Rating=\"0\"")), marks(0, std::nullopt)},
        {"a real number that is whole", packet(description(ns + "xmp:Rating=\"3.0\"")),
         marks(3, std::nullopt)},
        {"blanks and a plus sign", packet(description(ns + "xmp:Rating=\" +5 \" xmp:Label=\" Yellow \"")),
         marks(5, "Yellow")},
        {"a fraction is no rating", packet(description(ns + "xmp:Rating=\"2.5\"")),
         marks(std::nullopt, std::nullopt)},
        {"above five is no rating", packet(description(ns + "xmp:Rating=\"6\"")),
         marks(std::nullopt, std::nullopt)},
        {"below -1 is no rating", packet(description(ns + "xmp:Rating=\"-2\"")),
         marks(std::nullopt, std::nullopt)},
        {"a word is no rating", packet(description(ns + "xmp:Rating=\"four\" xmp:Label=\"Red\"")),
         marks(std::nullopt, "Red")},
        {"two signs are no rating", packet(description(ns + "xmp:Rating=\"+-1\"")),
         marks(std::nullopt, std::nullopt)},
        {"an empty label is none", packet(description(ns + "xmp:Label=\"\"")),
         marks(std::nullopt, std::nullopt)},
        {"a label editors do not know is kept as written", packet(description(ns + "xmp:Label=\"To Print\"")),
         marks(std::nullopt, "To Print")},
        {"a rating inside another property describes something else",
         packet(description(ns + "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"",
                            "   <xmpMM:History><rdf:Seq><rdf:li><rdf:Description xmp:Rating=\"5\"/>"
                            "</rdf:li></rdf:Seq></xmpMM:History>\n")),
         marks(std::nullopt, std::nullopt)},
        {"comments and other properties do not count",
         packet("  <!-- xmp:Rating=\"5\" -->\n" +
                description(ns + "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:Rating=\"5\"")),
         marks(std::nullopt, std::nullopt)},
        {"a fragment without rdf:RDF is read whole",
         "<rdf:Description xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" " + ns +
             "xmp:Rating=\"2\" xmp:Label=\"Green\"/>",
         marks(2, "Green")},
        {"no marks at all",
         packet(description("xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\"")),
         marks(std::nullopt, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_editor_marks(c.text);
        // Even a case that expects no marks must succeed: absent or unusable values are a result,
        // not an error. A failed read ends the whole test here, while a wrong value lets the
        // remaining cases run.
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(XmpMarks, RefusesWhatCannotBeToldWithItsReason) {
    const std::string ns = "xmlns:xmp=\"" + kXmpNs + "\" ";
    // The first two cases give one mark twice with different values, once as attribute and element
    // of one description and once across two descriptions. The third nests markup where plain text
    // is expected. The last keeps 60 characters, which ends inside the quoted rdf namespace and
    // leaves the XML unclosed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {packet(description(ns + "xmp:Rating=\"3\"", "   <xmp:Rating>4</xmp:Rating>\n")),
         "The sidecar holds more than one rating"},
        {packet(description(ns + "xmp:Label=\"Red\"") + description(ns + "xmp:Label=\"Blue\"")),
         "The sidecar holds more than one label"},
        {packet(description(ns, "   <xmp:Label><b>Red</b></xmp:Label>\n")),
         "The sidecar's label element holds no single value"},
        {packet(description(ns + "xmp:Rating=\"3\"")).substr(0, 60), "The sidecar is not well-formed XML"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(reason);
        const auto read = read_editor_marks(text);
        ASSERT_FALSE(read);
        // The reason has to occur somewhere in the message, so text around it does not fail the
        // case.
        EXPECT_NE(read.error().message.find(reason), std::string::npos) << read.error().message;
    }
}

TEST(XmpMarks, ReadsTheFilesExiftoolTagged) {
    // Skipping leaves the body at once, so the merge and NUL checks further down also run only
    // where exiftool is installed.
    if (!corvane::test::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    corvane::test::TempDir dir;
    const auto jpeg = dir.path() / "IMG_1.JPG";
    const auto bare = dir.path() / "IMG_2.JPG";
    // Both photos start without any extra segments. Each stream is a temporary that closes at the
    // end of its statement, so the bytes are on disk before exiftool opens the file.
    for (const auto& p : {jpeg, bare})
        std::ofstream(p, std::ios::binary) << corvane::test::exif_fixture::jpeg({});
    // Without -overwrite_original exiftool would keep a backup copy of the photo beside it.
    ASSERT_TRUE(corvane::test::run_program(
        {"exiftool", "-q", "-overwrite_original", "-XMP:Rating=4", "-XMP:Label=Green", jpeg.string()}));
    // This sidecar does not exist yet; exiftool creates it from the tags alone, so the text read
    // back is entirely its own.
    const auto sidecar = dir.path() / "IMG_3.xmp";
    ASSERT_TRUE(
        corvane::test::run_program({"exiftool", "-q", "-XMP:Rating=-1", "-XMP:Label=Red", sidecar.string()}));

    // The untagged JPEG and IMG_4.xmp, which is never created, both read as a success with no
    // marks. A photo without a sidecar is therefore an ordinary case for the caller, not a
    // failure.
    EXPECT_EQ(jpeg_marks(jpeg).value(), marks(4, "Green"));
    EXPECT_EQ(jpeg_marks(bare).value(), marks(std::nullopt, std::nullopt));
    EXPECT_EQ(sidecar_marks(sidecar).value(), marks(-1, "Red"));
    EXPECT_EQ(sidecar_marks(dir.path() / "IMG_4.xmp").value(), marks(std::nullopt, std::nullopt));
    // Merging goes mark by mark with the first argument preferred: its "Red" beats "Blue", and its
    // missing rating is filled with 2 from the second.
    EXPECT_EQ(merged(marks(std::nullopt, "Red"), marks(2, "Blue")), marks(2, "Red"));

    const auto nul = dir.path() / "IMG_5.xmp";
    // The NUL is appended as a counted string because a plain literal would end at it. The packet
    // before it is readable by itself, as the undeclared prefix case shows, so the refusal comes
    // from that one byte.
    std::ofstream(nul, std::ios::binary) << packet(description("xmp:Rating=\"2\"")) + std::string(1, '\0');
    const auto refused = sidecar_marks(nul);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The sidecar holds a NUL byte");
}

}  // namespace
