/*
 * Tests reading, setting and removing the TIFF orientation in the text of an XMP sidecar, then the
 * same work on files in a temporary folder. The XmpText tests work on strings; the XmpSidecar
 * tests mostly follow the path inspect, apply, revert, where the change and the old orientation
 * found by inspect are handed to the two later calls. Shared text constants serve as samples, some
 * holding "{v}", which with_value fills with a number before use. They are built from one another
 * at start-up, so a constant must stand above those that use it. Expected results are mostly whole
 * texts, so a stray change to any other byte fails too.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/xmp.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops::xmp;
using corvane::test::TempDir;

namespace {

// The stream is a temporary object that is closed at the end of the statement, so the content is
// on file before the function returns. An existing file of that name is cut to nothing first.
void write_whole(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Binary mode keeps carriage returns and a byte-order mark as they are, which the byte-for-byte
// comparisons need. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Put together with sample text wherever a case needs the TIFF namespace declared, since a
// property is recognised by its namespace and not by its prefix alone.
const std::string kTiffNs = "http://ns.adobe.com/tiff/1.0/";

// Shapes written by real software, each with other properties around the orientation.
// Lightroom / Camera Raw: every property an attribute of one description, double quotes.
const std::string kAdobe =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
    "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
    "   tiff:Make=\"Canon\"\n"
    "   tiff:Orientation=\"1\"\n"
    "   crs:Exposure2012=\"+0.35\">\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n";
// exiftool: single quotes, properties as elements, one description per namespace.
const std::string kExiftoolElements =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.57'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:exif='http://ns.adobe.com/exif/1.0/'>\n"
    "  <exif:ExposureTime>1/250</exif:ExposureTime>\n"
    " </rdf:Description>\n\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>\n"
    "  <tiff:Make>NIKON</tiff:Make>\n"
    "  <tiff:Orientation>8</tiff:Orientation>\n"
    " </rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end='w'?>";
// exiftool again, without an orientation; the tiff description is the second one.
const std::string kExiftoolNoOrientation =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:exif='http://ns.adobe.com/exif/1.0/'>\n"
    "  <exif:ExposureTime>1/250</exif:ExposureTime>\n"
    " </rdf:Description>\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>\n"
    "  <tiff:Make>NIKON</tiff:Make>\n"
    " </rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n";
// Attribute in single quotes, blanks around "=".
const std::string kSingleQuoted =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation = '3'/>"
    "</rdf:RDF></x:xmpmeta>";
// darktable: no tiff namespace at all, history elements, Windows line ends and a byte-order mark.
const std::string kDarktableCrlf =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0-Exiv2\">\r\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\r\n"
    "  <rdf:Description rdf:about=\"\"\r\n"
    "    xmlns:darktable=\"http://darktable.sf.net/\"\r\n"
    "   darktable:xmp_version=\"5\"\r\n"
    "   darktable:history_end=\"2\">\r\n"
    "   <darktable:history><rdf:Seq/></darktable:history>\r\n"
    "  </rdf:Description>\r\n"
    " </rdf:RDF>\r\n"
    "</x:xmpmeta>\r\n";
// The tiff namespace bound to another prefix.
const std::string kOtherPrefix =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:t=\"http://ns.adobe.com/tiff/1.0/\" t:Orientation=\"6\"/>"
    "</rdf:RDF></x:xmpmeta>";
// No description at all: an empty packet some tools leave behind.
const std::string kNoDescription =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"
    "</x:xmpmeta>";

// Sidecars in which the words of the orientation also stand where no XML reader takes them for
// the property: each holds the real value where "{v}" stands, after a look-alike.
const std::string kRdfOpen =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
// Closes the two elements kRdfOpen leaves open, in reverse order. Whatever is put between the two
// must be balanced in itself, or the whole is not well-formed.
const std::string kRdfClose = "</rdf:RDF>\n</x:xmpmeta>\n";
// The description declares the tiff prefix itself, so it can follow any sibling without leaning on
// it. An empty value gives the attribute tiff:Orientation="", which is present but blank.
const std::string kTiffAttribute =
    " <rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
    "   tiff:Orientation=\"{v}\"/>\n";
// The same property in element form. An empty value leaves an element without any text, which
// inspect reports with other words than an empty attribute.
const std::string kTiffElement =
    " <rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">\n"
    "  <tiff:Orientation>{v}</tiff:Orientation>\n"
    " </rdf:Description>\n";
// A named text with a gap for the value. kDecoyed holds whole sidecars in it, kNested only
// fragments that nested() has to wrap.
struct Decoyed {
    // Shown when a check fails and also used with ".xmp" as a file name, so it must not hold a
    // slash.
    const char* name;
    std::string text;  // with "{v}"
};
// The look-alikes say 1 and stand before the real value, so a plain search for the first match
// would answer 1. The tests fill in 6, turn it to 3 or 8, and so can tell which of the two was
// read or changed. A row must hold "{v}" exactly once, because with_value fills just the first.
const Decoyed kDecoyed[] = {
    {"comment", kRdfOpen + "<!-- previous: tiff:Orientation=\"1\" -->\n" + kTiffAttribute + kRdfClose},
    {"caption",
     kRdfOpen +
         " <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
         "  <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Set tiff:Orientation=\"1\" by hand"
         "</rdf:li></rdf:Alt></dc:description>\n"
         " </rdf:Description>\n" +
         kTiffAttribute + kRdfClose},
    {"other attribute", kRdfOpen +
                            " <rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
                            "   xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
                            "   photoshop:Instructions=\"was tiff:Orientation='1'\"\n"
                            "   tiff:Orientation=\"{v}\"/>\n" +
                            kRdfClose},
    {"processing instruction", kRdfOpen + "<?note tiff:Orientation=\"1\"?>\n" + kTiffAttribute + kRdfClose},
    {"cdata", kRdfOpen +
                  " <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
                  "  <xmp:Label><![CDATA[ tiff:Orientation=\"1\" <tiff:Orientation>1</tiff:Orientation> ]]>"
                  "</xmp:Label>\n"
                  " </rdf:Description>\n" +
                  kTiffAttribute + kRdfClose},
    {"commented element",
     kRdfOpen + "<!-- <tiff:Orientation>1</tiff:Orientation> -->\n" + kTiffElement + kRdfClose},
    {"doctype", "<?xml version=\"1.0\"?>\n<!DOCTYPE x [ <!ENTITY o 'tiff:Orientation=\"1\"'> ]>\n" +
                    kRdfOpen + kTiffElement + kRdfClose},
};

// The text is taken by value, so the shared constant keeps its "{v}" for the next call.
std::string with_value(std::string text, const std::string& value) {
    // The search finds the first gap only. EXPECT_NE does not stop the test, but replace throws
    // std::out_of_range when the gap is missing, so a row without "{v}" cannot pass unnoticed.
    const auto at = text.find("{v}");
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, 3, value);
}

// Builds an expected text by swapping the first occurrence of `from`. Callers pass enough context
// to hit the right place: to reach the second description of kExiftoolNoOrientation, `from` runs
// over the line end into "xmlns:tiff", which the first description does not have.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// Sidecars whose only orientation stands inside the structure of another property (a resource it
// was derived from, a step of its history, an item of a list): no XMP reader takes it for the
// photo's, so it is neither read nor rewritten, and a turn adds one to the top-level description.
const std::string kNestedOpen =
    kRdfOpen +
    " <rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
    "   xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
    "xmlns:stRef=\"http://ns.adobe.com/xap/1.0/sType/ResourceRef#\"\n"
    "   xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
// Ends the top-level description that kNestedOpen leaves open before the outer elements are
// closed.
const std::string kNestedClose = " </rdf:Description>\n" + kRdfClose;
// These fragments stand inside the description of kNestedOpen, which declares the prefixes they
// use. The nested orientation therefore is in the TIFF namespace, and its place is the sole reason
// to pass it over.
const Decoyed kNested[] = {
    {"a description inside another property",
     "  <xmpMM:DerivedFrom><rdf:Description stRef:documentID=\"d\" tiff:Orientation=\"{v}\"/>"
     "</xmpMM:DerivedFrom>\n"},
    {"an element of a description inside another property",
     "  <xmpMM:DerivedFrom><rdf:Description><tiff:Orientation>{v}</tiff:Orientation></rdf:Description>"
     "</xmpMM:DerivedFrom>\n"},
    {"a resource property's element",
     "  <xmpMM:DerivedFrom rdf:parseType=\"Resource\"><tiff:Orientation>{v}</tiff:Orientation>"
     "</xmpMM:DerivedFrom>\n"},
    {"an attribute of another property", "  <xmpMM:DerivedFrom tiff:Orientation=\"{v}\"/>\n"},
    {"an item of a list",
     "  <dc:subject><rdf:Bag><rdf:li tiff:Orientation=\"{v}\"/></rdf:Bag></dc:subject>\n"},
    {"a step of the history",
     "  <xmpMM:History><rdf:Seq><rdf:li><rdf:Description tiff:Orientation=\"{v}\"/></rdf:li></rdf:Seq>"
     "</xmpMM:History>\n"},
};

// The value goes into the fragment before it is wrapped; the opening and closing parts have no gap
// of their own.
std::string nested(const Decoyed& c, const std::string& value) {
    return kNestedOpen + with_value(c.text, value) + kNestedClose;
}

// The names in `folder` that end like a temporary of a sidecar write.
std::vector<std::string> temporaries_in(const std::string& folder) {
    // Tests compare this list with an empty one to show that a write cleaned up after itself, or
    // with the one foreign file they put there.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The suffix has 12 characters. The length is checked first because size() is unsigned:
        // for "a.xmp" 5 - 12 would wrap to a huge position and compare would throw.
        if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".corvane-tmp") == 0) out.push_back(name);
    }
    // A directory is listed in no fixed order, so the names are sorted to make comparisons with a
    // fixed list dependable.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `work` in a child that cannot make a file larger than `limit` bytes, as on a full disk: with
// SIGXFSZ ignored, a write past the limit fails with EFBIG. Returns what the child answered.
template <typename Work>
std::string with_file_size_limit(rlim_t limit, Work work) {
    // The child works on a copy of the parent's memory, so anything it stores in a variable is
    // lost to the parent. The answer therefore travels through a pipe, which must exist before the
    // fork for both sides to hold it.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    // The limit is set in a separate process because lowering the hard limit cannot be undone by
    // an ordinary process; the tests that follow would suffer from it.
    const pid_t child = ::fork();
    if (child < 0) return "no child";
    // This branch must end in _exit: returning would let the child run on through the remaining
    // tests, and a normal exit would flush output buffers copied from the parent a second time.
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Stays the answer when the signal or the limit cannot be set. `work` is then not run at
        // all, and the caller's comparison fails with this text instead of passing without a
        // limit.
        std::string answer = "no limit";
        const rlimit small{limit, limit};
        // The signal is ignored before the limit is set, since its default action kills the
        // process at the first write past the limit. The limit holds for files, not for pipes, so
        // the answer still gets through.
        if (::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &small) == 0) answer = work();
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own writing end by now. Without that, read would never report the
    // end of the data and the loop below would wait for ever.
    std::string answer;
    char buffer[512];
    // One read may bring just a part of the answer, so pieces are appended until read returns 0 at
    // the end, or a negative number on an error.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    // Waiting comes after reading: a child with an answer larger than the pipe can hold would
    // block in write while the parent blocked here. The exit status is not looked at; the answer
    // tells the outcome.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Empty when the child ended before it could answer, which matches none of the expected
    // messages.
    return answer;
}

}  // namespace

// Pins the bytes of a new sidecar. The test of SidecarChange::Created compares the file with
// sidecar_template itself, so a change to the template would show up here and not there.
TEST(XmpText, TemplateIsTheStandardPacket) {
    EXPECT_EQ(sidecar_template(6),
              "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
              " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
              "  <rdf:Description rdf:about=\"\"\n"
              "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
              "    tiff:Orientation=\"6\"/>\n"
              " </rdf:RDF>\n"
              "</x:xmpmeta>\n"
              "<?xpacket end=\"w\"?>\n");
}

// Covers where an orientation may stand, how its number is parsed and how its prefix is resolved.
TEST(XmpText, ReadsTheOrientationOfEachShape) {
    struct Case {
        const char* name;
        std::string text;
        // None stands both for a sidecar without orientation and for a value that cannot be used.
        // read_orientation does not tell the two apart, whereas inspect fails on the second.
        std::optional<uint16_t> expected;
    };
    // Short fragments use tiff without declaring it and are still read; once the prefix is bound
    // to another namespace, the value no longer counts. The innermost binding wins, as "rebound
    // inside" shows. 65542 is 65536 + 6, so a parser that cut the number to 16 bits would wrongly
    // answer 6. Two orientations give none even when they agree, because there is no telling which
    // one holds.
    const Case cases[] = {
        {"adobe attribute", kAdobe, 1},
        {"exiftool element", kExiftoolElements, 8},
        {"exiftool without", kExiftoolNoOrientation, std::nullopt},
        {"single quotes", kSingleQuoted, 3},
        {"darktable crlf bom", kDarktableCrlf, std::nullopt},
        {"other prefix", kOtherPrefix, 6},
        {"no description", kNoDescription, std::nullopt},
        {"blanks trimmed", "<d tiff:Orientation=\" 3 \"/>", 3},
        {"plus sign", "<d tiff:Orientation=\"+6\"/>", 6},
        {"sign alone", "<d tiff:Orientation=\"+\"/>", std::nullopt},
        {"minus", "<d tiff:Orientation=\"-6\"/>", std::nullopt},
        {"letters", "<d tiff:Orientation=\"abc\"/>", std::nullopt},
        {"zero", "<d tiff:Orientation=\"0\"/>", std::nullopt},
        {"nine", "<d tiff:Orientation=\"9\"/>", std::nullopt},
        {"overflow", "<d tiff:Orientation=\"65542\"/>", std::nullopt},
        {"unclosed attribute", "<d tiff:Orientation=\"6", std::nullopt},
        {"element with blanks", "<tiff:Orientation>\r\n 5\r\n</tiff:Orientation>", 5},
        {"unclosed element", "<tiff:Orientation>6", std::nullopt},
        {"name of another prefix", "<d mytiff:Orientation=\"6\"/>", std::nullopt},
        // By namespace, as exiftool reads it, references decoded.
        {"character reference", "<d tiff:Orientation=\"&#54;\"/>", 6},
        {"hexadecimal reference", "<tiff:Orientation>&#x35;</tiff:Orientation>", 5},
        {"in a CDATA section", "<tiff:Orientation><![CDATA[7]]></tiff:Orientation>", 7},
        {"tiff bound to another namespace",
         "<d xmlns:tiff=\"http://example.com/other/\" tiff:Orientation=\"6\"/>", std::nullopt},
        {"the default namespace", "<d xmlns=\"" + kTiffNs + "\"><Orientation>4</Orientation></d>", 4},
        {"no namespace", "<d><Orientation>4</Orientation></d>", std::nullopt},
        {"rebound inside",
         "<a xmlns:t=\"" + kTiffNs + "\"><d xmlns:t=\"http://example.com/\" t:Orientation=\"6\"/></a>",
         std::nullopt},
        {"two orientations", "<a><d tiff:Orientation=\"6\"/><tiff:Orientation>6</tiff:Orientation></a>",
         std::nullopt},
        {"markup inside the element", "<tiff:Orientation><b>6</b></tiff:Orientation>", std::nullopt},
    };
    // The loop uses EXPECT, so one failing shape does not hide the results of those after it.
    for (const auto& c : cases)
        EXPECT_EQ(read_orientation(c.text), c.expected) << c.name;
}

// Pins the exact edit: an existing value is replaced in place with its quotes and blanks kept, and
// a missing one becomes an attribute right after the element's name.
TEST(XmpText, SetOrientationChangesOnlyTheValueOrInsertsOneAttribute) {
    struct Case {
        const char* name;
        std::string text;
        uint16_t value;
        std::string expected;  // the whole new text, or the failure message
        // Off unless a row sets it, so rows that succeed can leave it out.
        bool fails = false;
    };
    // Begins with a blank because it is spliced in straight after the element's name.
    const std::string declaration = " xmlns:tiff=\"" + kTiffNs + "\"";
    // The namespace decides where a new attribute goes and what it is called. A description that
    // declares tiff is chosen over an earlier one that does not, a declaration on rdf:RDF is
    // inherited, and one under the prefix t gives t:Orientation. A declaration is added only where
    // the TIFF namespace is bound to no prefix, as in the darktable sample. An inserted attribute
    // has double quotes even in a file that uses single ones.
    const Case cases[] = {
        {"adobe attribute", kAdobe, 6, replaced(kAdobe, "tiff:Orientation=\"1\"", "tiff:Orientation=\"6\"")},
        {"exiftool element", kExiftoolElements, 6,
         replaced(kExiftoolElements, "<tiff:Orientation>8<", "<tiff:Orientation>6<")},
        {"single quotes", kSingleQuoted, 8, replaced(kSingleQuoted, "= '3'", "= '8'")},
        {"tiff description is the second", kExiftoolNoOrientation, 6,
         replaced(kExiftoolNoOrientation, "<rdf:Description rdf:about=''\n  xmlns:tiff",
                  "<rdf:Description tiff:Orientation=\"6\" rdf:about=''\n  xmlns:tiff")},
        {"crlf and bom kept, declaration added", kDarktableCrlf, 6,
         replaced(kDarktableCrlf, "<rdf:Description rdf:about",
                  "<rdf:Description" + declaration + " tiff:Orientation=\"6\" rdf:about")},
        {"declared, no value", "<rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiffNs + "\"/>", 3,
         "<rdf:Description tiff:Orientation=\"3\" rdf:about=\"\" xmlns:tiff=\"" + kTiffNs + "\"/>"},
        {"declared on rdf:RDF", "<rdf:RDF xmlns:tiff=\"" + kTiffNs + "\"><rdf:Description/></rdf:RDF>", 2,
         "<rdf:RDF xmlns:tiff=\"" + kTiffNs + "\"><rdf:Description tiff:Orientation=\"2\"/></rdf:RDF>"},
        {"other prefix", kOtherPrefix, 3,
         replaced(kOtherPrefix, "t:Orientation=\"6\"", "t:Orientation=\"3\"")},
        {"declared under another prefix", "<rdf:Description xmlns:t=\"" + kTiffNs + "\"/>", 3,
         "<rdf:Description t:Orientation=\"3\" xmlns:t=\"" + kTiffNs + "\"/>"},
        {"no description", kNoDescription, 6, "The sidecar has no rdf:Description to put the orientation in",
         true},
        {"character reference replaced", "<d tiff:Orientation=\"&#54;\"/>", 3, "<d tiff:Orientation=\"3\"/>"},
        {"tiff bound to another namespace",
         "<rdf:Description xmlns:tiff=\"http://example.com/other/\" tiff:Orientation=\"6\"/>", 3,
         "The sidecar binds the prefix tiff to another namespace and the TIFF namespace to none", true},
        {"two orientations", "<a><d tiff:Orientation=\"6\"/><d tiff:Orientation=\"6\"/></a>", 3,
         "The sidecar holds more than one orientation", true},
        {"not well-formed", "<rdf:Description tiff:Orientation=\"6\">", 3,
         "The sidecar is not well-formed XML (", true},
    };
    for (const auto& c : cases) {
        const auto result = set_orientation(c.text, c.value);
        if (c.fails) {
            // ASSERT ends the test here, so the error is not asked of a result that has none.
            ASSERT_FALSE(result.ok()) << c.name;
            // Only the beginning is compared. The message for text that is not well-formed goes on
            // after the bracket with details that are not pinned here.
            EXPECT_EQ(result.error().message.substr(0, c.expected.size()), c.expected) << c.name;
        } else {
            ASSERT_TRUE(result.ok()) << c.name;
            EXPECT_EQ(*result, c.expected) << c.name;
            // Reads the new text back, so that what set_orientation writes is also what
            // read_orientation finds, whichever prefix or form was used.
            EXPECT_EQ(read_orientation(*result), c.value) << c.name;
        }
    }
}

// remove_orientation is the counterpart of an inserted attribute. The line end, tab and blank
// before the attribute go with it, while the blank before b stays and keeps the two remaining
// attributes apart.
TEST(XmpText, RemoveOrientationTakesTheAttributeAndTheBlanksBeforeIt) {
    EXPECT_EQ(remove_orientation("<d a=\"1\"\r\n\t tiff:Orientation=\"6\" b=\"2\"/>"),
              "<d a=\"1\" b=\"2\"/>");
    // An orientation in element form is left alone, and a text without any comes back unchanged.
    EXPECT_EQ(remove_orientation(kExiftoolElements), kExiftoolElements);
    EXPECT_EQ(remove_orientation(kDarktableCrlf), kDarktableCrlf);
}

// Only the markup counts: a look-alike in a comment, a caption, another attribute's value, a
// processing instruction, a CDATA section or the document type is neither read nor rewritten.
TEST(XmpText, LookAlikesOutsideTheMarkupAreNeitherReadNorChanged) {
    for (const auto& c : kDecoyed) {
        // Six differs from the 1 in the look-alikes, so the next check shows which of them was
        // read.
        const std::string six = with_value(c.text, "6");
        EXPECT_EQ(read_orientation(six), 6) << c.name;
        const auto turned = set_orientation(six, 8);
        ASSERT_TRUE(turned.ok()) << c.name;
        // The expected text is the same template filled with 8. It matches only if the look-alike
        // still says 1 and nothing else moved.
        EXPECT_EQ(*turned, with_value(c.text, "8")) << c.name;
    }
}

// A sidecar cut short anywhere (a write of another program caught half way) never yields a value
// other than the one it holds, and is never read past its end.
TEST(XmpText, ACutSidecarNeverReadsAsAnotherValue) {
    // Goes through the cut lengths from the empty text up to the whole one. In the "comment" row a
    // cut just behind the comment leaves the look-alike 1 as the sole orientation in sight, and it
    // must not be reported.
    for (const auto& c : kDecoyed) {
        const std::string whole = with_value(c.text, "6");
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            // A string of its own with exactly `cut` bytes: reading past its end would not find
            // the rest of the sidecar. The results of setting and removing are dropped below,
            // since any answer will do there as long as the calls return.
            const std::string part = whole.substr(0, cut);
            const auto found = read_orientation(part);
            // No value is a fine answer for a damaged text; a wrong one is not.
            EXPECT_TRUE(!found || *found == 6) << c.name << " cut at " << cut;
            (void)set_orientation(part, 3);
            (void)remove_orientation(part);
        }
    }
}

// Here the sole real description has no orientation, so the insertion has to find its own place
// while something that looks like a description, a declaration or a value comes first.
TEST(XmpText, TheAttributeGoesIntoTheMarkupNotIntoALookAlike) {
    const std::string declaration = " xmlns:tiff=\"" + kTiffNs + "\"";
    // It has no tiff declaration, so a correct edit must add both the declaration and the
    // attribute.
    const std::string description = " <rdf:Description rdf:about=\"\"/>\n";
    struct Case {
        const char* name;
        std::string before;  // in front of the real description
    };
    // Each text misleads another step: choosing the description, deciding whether the namespace is
    // declared, or deciding whether a value is already there.
    const Case cases[] = {
        {"a description in a comment", "<!-- <rdf:Description rdf:about=\"old\"> -->\n"},
        {"a declaration in a comment", "<!-- xmlns:tiff=\"" + kTiffNs + "\" -->\n"},
        {"the namespace in a caption", "<?note " + kTiffNs + "?>\n"},
        {"an orientation in a comment only", "<!-- tiff:Orientation=\"3\" -->\n"},
    };
    for (const auto& c : cases) {
        const std::string text = kRdfOpen + c.before + description + kRdfClose;
        EXPECT_EQ(read_orientation(text), std::nullopt) << c.name;
        const auto turned = set_orientation(text, 6);
        ASSERT_TRUE(turned.ok()) << c.name << ": " << turned.error().message;
        // If the declaration inside the comment were counted, the new attribute would come without
        // xmlns:tiff and this comparison would fail. The text in front must come back as it was.
        EXPECT_EQ(*turned, kRdfOpen + c.before + " <rdf:Description" + declaration +
                               " tiff:Orientation=\"6\" rdf:about=\"\"/>\n" + kRdfClose)
            << c.name;
    }
}

// inspect writes nothing; it reports which change a turn would make and which orientation holds
// before it.
TEST(XmpSidecar, InspectTellsTheChangeAndTheOrientationBeforeIt) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no sidecar
        uint16_t orientation;
        SidecarChange change;
    };
    // The second argument of inspect is 6 here and comes back when the sidecar is missing or has
    // no orientation. A value in the sidecar wins over it: the rows with 3 and 8 do not report 6.
    const Case cases[] = {
        {"missing", std::nullopt, 6, SidecarChange::Created},
        {"blanks", "<d tiff:Orientation=\" 3 \"/>", 3, SidecarChange::Replaced},
        {"element", kExiftoolElements, 8, SidecarChange::Replaced},
        {"no tiff", kDarktableCrlf, 6, SidecarChange::Added},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".xmp");
        // The row without content gets a path but no file, which is the case inspect answers with
        // Created.
        if (c.content) dir.write(std::string(c.name) + ".xmp", *c.content);
        const auto state = inspect(path, 6);
        ASSERT_TRUE(state.ok()) << c.name;
        EXPECT_EQ(state->orientation, c.orientation) << c.name;
        EXPECT_EQ(state->change, c.change) << c.name;
    }
    // The single byte F6 is not valid UTF-8 and no other encoding is declared, so the text cannot
    // be parsed. It must fail and not pass for a sidecar that merely lacks an orientation, which
    // would be reported as Added.
    const auto bad = dir.write("latin1.xmp", std::string("<d creator=\"J\xF6rg\"/>"));
    const auto refused = inspect(bad, 1);
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 tests for a beginning; the reason behind it comes from further down
    // and is left open.
    EXPECT_EQ(refused.error().message.rfind("Cannot read the sidecar: ", 0), 0u) << refused.error().message;
}

// Undo must restore the original file exactly, whether the turn replaced a value, added an
// attribute, or added an attribute with its declaration.
TEST(XmpSidecar, ApplyThenRevertGivesBackTheSidecarByteForByte) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"adobe", kAdobe},
        {"exiftool-elements", kExiftoolElements},
        {"exiftool-none", kExiftoolNoOrientation},
        {"single-quoted", kSingleQuoted},
        {"darktable-crlf", kDarktableCrlf},
        {"declared-no-value", "<rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiffNs + "\"/>"},
    };
    for (const auto& c : cases) {
        const auto path = dir.write(std::string(c.name) + ".xmp", c.text);
        const auto state = inspect(path, 1);
        ASSERT_TRUE(state.ok()) << c.name;
        // Turning to the value already there would prove nothing, hence the 3 for a sidecar that
        // holds 6. The samples above hold or fall back to 1, 3 or 8 and so turn to 6.
        const uint16_t turned = state->orientation == 6 ? 3 : 6;
        ASSERT_TRUE(apply(path, state->change, state->orientation, turned).ok()) << c.name;
        // Read from the file and not from a result in memory, so this shows that the write arrived
        // on disk.
        EXPECT_EQ(read_orientation(read_all(path)), turned) << c.name;
        EXPECT_EQ(temporaries_in(dir.str()), std::vector<std::string>{}) << c.name;
        // revert gets the same values as apply. It needs the turned one to recognise the file as
        // the one apply left, and the original one to know what to put back.
        const auto back = revert(path, state->change, state->orientation, turned);
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message;
        // For the darktable sample this also means that the added tiff declaration is gone again,
        // not just the attribute.
        EXPECT_EQ(read_all(path), c.text) << c.name;
    }
    // The second round takes sidecars with look-alikes and also hands on the record from inspect,
    // an argument the first round leaves out.
    for (const auto& c : kDecoyed) {
        const std::string text = with_value(c.text, "6");
        const auto path = dir.write(std::string(c.name) + ".xmp", text);
        const auto state = inspect(path, 1);
        ASSERT_TRUE(state.ok()) << c.name;
        // inspect was given 1, which is also what the look-alikes say, so 6 can only come from the
        // real value.
        EXPECT_EQ(state->orientation, 6) << c.name;
        EXPECT_EQ(state->change, SidecarChange::Replaced) << c.name;
        ASSERT_TRUE(apply(path, SidecarChange::Replaced, 6, 3, state->record).ok()) << c.name;
        EXPECT_EQ(read_all(path), with_value(c.text, "3")) << c.name;
        ASSERT_TRUE(revert(path, SidecarChange::Replaced, 6, 3, state->record).ok()) << c.name;
        EXPECT_EQ(read_all(path), text) << c.name;
    }
}

// A value that does not read as an orientation is refused before anything is written: the turn
// would overwrite it, and no undo could tell what to put back.
TEST(XmpSidecar, AValueThatIsNoOrientationIsRefusedBeforeTheTurn) {
    TempDir dir;
    // One value is not a number, one is a number out of range and one is blank. read_orientation
    // would answer none to all three, which is why inspect has to tell them from a missing
    // orientation.
    for (const std::string value : {"abc", "0", ""}) {
        // Pointers to the shared constants, so that the choice of the expected message can ask
        // which shape is in hand.
        for (const auto* shape : {&kTiffElement, &kTiffAttribute}) {
            const std::string text = with_value(kRdfOpen + *shape + kRdfClose, value);
            const auto path = dir.write("IMG_1.xmp", text);
            const auto state = inspect(path, 1);
            ASSERT_FALSE(state.ok()) << value;
            // An empty element holds no value at all.
            const bool empty_element = value.empty() && shape == &kTiffElement;
            // For the empty value the two shapes part: the attribute is quoted as "" in the
            // message, while the element has no text to quote.
            EXPECT_EQ(state.error().message,
                      empty_element ? std::string("The sidecar's orientation element holds no single value")
                                    : "The sidecar's orientation \"" + value + "\" is not one of 1 to 8");
            // A refusal must leave the file as it was found.
            EXPECT_EQ(read_all(path), text);
        }
    }
}

// Sidecars are read like every user file: a FIFO, a device or a folder named like a sidecar, or a
// file far larger than any sidecar, fails that photo with a reason instead of blocking the finish
// or filling the memory.
TEST(XmpSidecar, OnlyARegularFileOfSidecarSizeIsRead) {
    TempDir dir;
    const auto device = dir.file("IMG_1.xmp");
    // The device delivers zeros without end, so a read up to its end would never finish. The link
    // itself is no reason to refuse; what counts is the file it leads to.
    std::filesystem::create_symlink("/dev/zero", device);
    const auto folder = dir.file("IMG_2.xmp");
    std::filesystem::create_directory(folder);
    const auto huge = dir.file("IMG_3.xmp");
    {
        // The inner block closes the stream, so the sidecar text is on file before the size is
        // changed below.
        std::ofstream out(huge, std::ios::binary);
        out << kAdobe;
    }
    // One byte above the limit is the smallest size that must be refused. The file begins with a
    // good sidecar, so its size is the one thing wrong with it.
    std::filesystem::resize_file(huge, kMaxSidecarBytes + 1);  // sparse: costs no disk
    struct Case {
        std::string path;
        std::string reason;
    };
    // The reasons are shared by reading and writing; the words in front of them tell which step
    // failed.
    const Case cases[] = {
        {device, "it is not a regular file"},
        {folder, "it is not a regular file"},
        {huge, "it is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        const auto state = inspect(c.path, 1);
        ASSERT_FALSE(state.ok()) << c.path;
        EXPECT_EQ(state.error().message, "Cannot read the sidecar: " + c.reason);
        // apply and revert are called directly, without a successful inspect, because the path may
        // have become such a file in the meantime. They have to check for themselves.
        const auto applied = apply(c.path, SidecarChange::Replaced, 1, 6);
        ASSERT_FALSE(applied.ok()) << c.path;
        EXPECT_EQ(applied.error().message, "Cannot write the sidecar: " + c.reason);
        const auto reverted = revert(c.path, SidecarChange::Replaced, 1, 6);
        ASSERT_FALSE(reverted.ok()) << c.path;
        EXPECT_EQ(reverted.error().message, "Cannot write the sidecar: " + c.reason);
    }
    // The size is still the same, so neither call cut the file short or put a new one in its
    // place.
    EXPECT_EQ(std::filesystem::file_size(huge), kMaxSidecarBytes + 1);
}

// For Created there is no earlier text to restore, so undo removes the file instead of editing it.
TEST(XmpSidecar, CreatedWritesTheTemplateAndRevertDeletesIt) {
    TempDir dir;
    const std::string path = dir.file("IMG_1.xmp");
    ASSERT_TRUE(apply(path, SidecarChange::Created, 1, 8).ok());
    EXPECT_EQ(read_all(path), sidecar_template(8));
    EXPECT_EQ(temporaries_in(dir.str()), std::vector<std::string>{});
    ASSERT_TRUE(revert(path, SidecarChange::Created, 1, 8).ok());
    // Leaving a sidecar without orientation behind would not do: the folder must look as it did
    // before the turn.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// apply and revert look at the file again before they write, and leave it alone when it is not in
// the state the plan expects.
TEST(XmpSidecar, RefusesWhenTheSidecarIsNotWhereThePlanLeftIt) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> on_disk;
        // Picks the call under test: revert when set, apply otherwise.
        bool reverting;
        SidecarChange change;
        std::string message;
    };
    // Three is neither the 1 the plan starts from nor the 6 it leads to, so neither apply nor
    // revert can take the file for its own.
    const std::string three = "<rdf:Description tiff:Orientation=\"3\" xmlns:tiff=\"" + kTiffNs + "\"/>";
    // Every kind of change has its own expectation: Created wants no file, Replaced the old value,
    // and Added a sidecar without one. On the way back the turned value must still be there, even
    // for a created file, which would otherwise be deleted together with someone's edit.
    const Case cases[] = {
        {"appeared", three, false, SidecarChange::Created, "A sidecar appeared while the fix was running"},
        {"value moved on", three, false, SidecarChange::Replaced,
         "The sidecar changed while the fix was running"},
        {"value appeared", three, false, SidecarChange::Added,
         "The sidecar changed while the fix was running"},
        {"vanished", std::nullopt, false, SidecarChange::Replaced, "Cannot write the sidecar: "},
        {"edited after the fix", three, true, SidecarChange::Replaced,
         "The sidecar was changed after the fix; left as is"},
        {"created then edited", three, true, SidecarChange::Created,
         "The sidecar was changed after the fix; left as is"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ".xmp";
        const std::string path = c.on_disk ? dir.write(name, *c.on_disk) : dir.file(name);
        // Planned from 1 to 6; the sidecar now holds 3 (or is gone).
        const auto result = c.reverting ? revert(path, c.change, 1, 6) : apply(path, c.change, 1, 6);
        ASSERT_FALSE(result.ok()) << c.name;
        // Compared as a beginning, because the message for the vanished sidecar goes on with a
        // reason of its own.
        EXPECT_EQ(result.error().message.substr(0, c.message.size()), c.message) << c.name;
        if (c.on_disk) {
            EXPECT_EQ(read_all(path), *c.on_disk) << c.name;
        }
        // A refusal must not leave a temporary either.
        EXPECT_EQ(temporaries_in(dir.str()), std::vector<std::string>{}) << c.name;
    }
}

// The words must lead back to the same change, in both directions.
TEST(XmpSidecar, ChangeWordsRoundTrip) {
    for (const auto change : {SidecarChange::Created, SidecarChange::Replaced, SidecarChange::Added}) {
        EXPECT_EQ(change_from_word(to_word(change)), change);
    }
    // The round trip alone would also pass if a word were respelled on both sides, so one spelling
    // is pinned here. An unknown word gives none and does not fall back to some change.
    EXPECT_EQ(to_word(SidecarChange::Added), "xmp:added");
    EXPECT_EQ(change_from_word("xmp:other"), std::nullopt);
}

// Other software must read what Corvane writes: exiftool, the reference reader of XMP.
TEST(XmpSidecar, ExiftoolReadsTheWrittenOrientation) {
    // Where the tool is missing the test is skipped and not failed, so the rest of the suite does
    // not depend on it.
    if (!corvane::test::tool_exists("exiftool"))
        GTEST_SKIP() << "exiftool is not installed (libimage-exiftool-perl)";
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> before;
        uint16_t turned;
    };
    // The new value differs from the one each sidecar holds, so output left over from the old
    // value cannot pass.
    const Case cases[] = {
        {"created", std::nullopt, 8},
        {"adobe", kAdobe, 6},
        {"exiftool-elements", kExiftoolElements, 3},
        {"exiftool-none", kExiftoolNoOrientation, 6},
        {"single-quoted", kSingleQuoted, 8},
        {"darktable-crlf", kDarktableCrlf, 5},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ".xmp";
        const std::string path = c.before ? dir.write(name, *c.before) : dir.file(name);
        const auto state = inspect(path, 1);
        ASSERT_TRUE(state.ok()) << c.name;
        ASSERT_TRUE(apply(path, state->change, state->orientation, c.turned).ok()) << c.name;
        // With -s3 the tool prints the bare value and with -n the number in place of its
        // description, so the output is just "6" and a line end.
        const auto printed = corvane::test::run_program({"exiftool", "-s3", "-n", "-Orientation", path});
        ASSERT_TRUE(printed.has_value()) << c.name;
        EXPECT_EQ(*printed, std::to_string(c.turned) + "\n") << c.name;
    }
    // A look-alike before the real value: the value exiftool reads is the one turned.
    for (const auto& c : kDecoyed) {
        // Turned to 3, the answer 1 would mean the tool reads the look-alike and 6 that the real
        // value was not changed.
        const auto path = dir.write(std::string(c.name) + ".xmp", with_value(c.text, "6"));
        const auto state = inspect(path, 1);
        ASSERT_TRUE(state.ok()) << c.name;
        ASSERT_TRUE(apply(path, state->change, state->orientation, 3).ok()) << c.name;
        const auto printed = corvane::test::run_program({"exiftool", "-s3", "-n", "-Orientation", path});
        ASSERT_TRUE(printed.has_value()) << c.name;
        EXPECT_EQ(*printed, "3\n") << c.name;
    }
    // An orientation only inside another property's structure is none; the turn adds the photo's.
    for (const auto& c : kNested) {
        // The nested value stays 6 through the turn, so the 3 expected below can come only from
        // the added attribute.
        const auto path = dir.write(std::string(c.name) + ".xmp", nested(c, "6"));
        const auto state = inspect(path, 1);
        ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().message;
        ASSERT_TRUE(apply(path, state->change, state->orientation, 3, state->record).ok()) << c.name;
        // The tag is asked for in the XMP-tiff group, so that the photo's own property is printed
        // and not one listed under another group.
        const auto printed =
            corvane::test::run_program({"exiftool", "-s3", "-n", "-XMP-tiff:Orientation", path});
        ASSERT_TRUE(printed.has_value()) << c.name;
        EXPECT_EQ(*printed, "3\n") << c.name;
    }
}

// A rewrite that makes a new file must carry over the mode of the old one, or a private sidecar
// could become readable to others.
TEST(XmpSidecar, RewriteKeepsTheSidecarsPermissions) {
    TempDir dir;
    const auto path = dir.write("IMG_1.xmp", kAdobe);
    // Owner-only access is narrower than what a new file gets under the usual umask, so a mode
    // that was not carried over would show.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(apply(path, SidecarChange::Replaced, 1, 6).ok());
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The string counterpart of the file test that follows: the place of the property in the structure
// decides, not its name.
TEST(XmpText, OnlyAPropertyOfATopLevelDescriptionIsTheOrientation) {
    for (const auto& c : kNested) {
        const std::string text = nested(c, "6");
        EXPECT_EQ(read_orientation(text), std::nullopt) << c.name;
        const auto turned = set_orientation(text, 3);
        ASSERT_TRUE(turned.ok()) << c.name << ": " << turned.error().message;
        // The first description in the text is the top-level one, so `replaced` puts the expected
        // attribute there. The nested 6 must still stand unchanged further down.
        EXPECT_EQ(*turned, replaced(text, " <rdf:Description rdf:about",
                                    " <rdf:Description tiff:Orientation=\"3\" rdf:about"))
            << c.name;
        EXPECT_EQ(read_orientation(*turned), 3) << c.name;
        // Beside the photo's own orientation, the nested one neither counts twice nor is rewritten.
        const std::string both = replaced(text, "rdf:about=\"\"", "rdf:about=\"\" tiff:Orientation=\"8\"");
        // The nested value is 6 and the photo's own is 8. Counting both would make two
        // orientations, which read_orientation answers with none.
        EXPECT_EQ(read_orientation(both), 8) << c.name;
        const auto set = set_orientation(both, 5);
        ASSERT_TRUE(set.ok()) << c.name << ": " << set.error().message;
        // Setting 5 may touch the 8 alone. Were the nested value counted, the call would be
        // refused for holding more than one orientation.
        EXPECT_EQ(*set, replaced(both, "tiff:Orientation=\"8\"", "tiff:Orientation=\"5\"")) << c.name;
    }
}

TEST(XmpSidecar, AnOrientationOnlyInsideAnotherPropertyIsAddedAtTheTop) {
    TempDir dir;
    for (const auto& c : kNested) {
        const std::string text = nested(c, "6");
        const auto path = dir.write("IMG_1.xmp", text);
        const auto state = inspect(path, 1);
        ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().message;
        EXPECT_EQ(state->change, SidecarChange::Added) << c.name;
        // This is the 1 passed to inspect, not the nested 6: the photo's own orientation is what
        // the sidecar leaves unsaid.
        EXPECT_EQ(state->orientation, 1) << c.name;
        ASSERT_TRUE(apply(path, state->change, state->orientation, 8, state->record).ok()) << c.name;
        EXPECT_EQ(read_all(path), replaced(text, " <rdf:Description rdf:about",
                                           " <rdf:Description tiff:Orientation=\"8\" rdf:about"))
            << c.name;
        // Undo has to take out the added attribute and leave the nested one, although both have
        // the same name.
        ASSERT_TRUE(revert(path, state->change, state->orientation, 8, state->record).ok()) << c.name;
        EXPECT_EQ(read_all(path), text) << c.name;
    }
}

// The file named like the old fixed temporary is someone else's (or left by a crash): a write
// neither overwrites it nor puts it in the sidecar's place.
TEST(XmpSidecar, AFileNamedLikeATemporaryIsLeftAlone) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> before;
        SidecarChange change;
    };
    // The changes are written down here and inspect is not called. This works because the first
    // sidecar holds 1, the second holds none and the third does not exist, just as the calls below
    // assume.
    const Case cases[] = {
        {"IMG_1", kAdobe, SidecarChange::Replaced},
        {"IMG_2", kDarktableCrlf, SidecarChange::Added},
        {"IMG_3", std::nullopt, SidecarChange::Created},
    };
    const std::string theirs = "a file that is not the sidecar's temporary";
    for (const auto& c : cases) {
        const std::string stem = c.name;
        const auto path = c.before ? dir.write(stem + ".xmp", *c.before) : dir.file(stem + ".xmp");
        // The sidecar's name plus the bare suffix, without the varying part that temporary_path
        // puts between them.
        const auto other = dir.write(stem + ".xmp.corvane-tmp", theirs);
        const auto applied = apply(path, c.change, 1, 6);
        ASSERT_TRUE(applied.ok()) << c.name << ": " << applied.error().message;
        EXPECT_EQ(read_orientation(read_all(path)), 6) << c.name;
        EXPECT_EQ(read_all(other), theirs) << c.name;
        const auto back = revert(path, c.change, 1, 6);
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message;
        // Checked again after the undo, which for the first two rows is a second write and for the
        // third a deletion.
        EXPECT_EQ(read_all(other), theirs) << c.name;
        // The foreign file is the one name left, so the temporaries of both steps are gone.
        EXPECT_EQ(temporaries_in(dir.str()), std::vector<std::string>{stem + ".xmp.corvane-tmp"}) << c.name;
        // Cleared away so that the listing in the next round shows that round's file alone.
        std::filesystem::remove(other);
    }
}

// A write that fails half way (the disk is full) leaves the sidecar as it was and no temporary
// beside the photo.
TEST(XmpSidecar, AFailedWriteLeavesTheSidecarAndNoTemporary) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> before;
        SidecarChange change;
        // When set, the turn is made without a limit and the undo is what runs into it.
        bool reverting;
    };
    const Case cases[] = {
        {"replaced", kAdobe, SidecarChange::Replaced, false},
        {"added", kDarktableCrlf, SidecarChange::Added, false},
        {"created", std::nullopt, SidecarChange::Created, false},
        {"reverted", kExiftoolElements, SidecarChange::Replaced, true},
    };
    for (const auto& c : cases) {
        const auto path = c.before ? dir.write(std::string(c.name) + ".xmp", *c.before)
                                   : dir.file(std::string(c.name) + ".xmp");
        // Filled in for the undo row only; the other rows call apply with fixed values.
        std::optional<SidecarState> state;
        if (c.reverting) {
            state = *inspect(path, 1);
            // Done in the parent, outside the limit, so the file really holds 6 when the undo
            // fails.
            ASSERT_TRUE(apply(path, c.change, state->orientation, 6, state->record).ok()) << c.name;
        }
        // Taken after the turn, so in the undo row it is the turned text that must survive, not
        // the original one.
        const std::string on_disk = c.before ? read_all(path) : std::string();
        // Every sidecar here is larger than the limit, so each write fails part way.
        const std::string answer = with_file_size_limit(64, [&]() -> std::string {
            // This runs in the child. The captured variables are its own copies, but the files are
            // the same ones the parent checks afterwards.
            const auto result = c.reverting ? revert(path, c.change, state->orientation, 6, state->record)
                                            : apply(path, c.change, 1, 6);
            return result.ok() ? std::string("written") : result.error().message;
        });
        // The exact system error shows that the write itself failed. A refusal for another reason,
        // or "written", would not match.
        EXPECT_EQ(answer, "Cannot write the sidecar: " + os_error_text(EFBIG)) << c.name;
        // In the row that creates a sidecar none may exist afterwards, not even a partial one.
        EXPECT_EQ(std::filesystem::exists(path), c.before.has_value()) << c.name;
        if (c.before) {
            EXPECT_EQ(read_all(path), on_disk) << c.name;
        }
        EXPECT_EQ(temporaries_in(dir.str()), std::vector<std::string>{}) << c.name;
    }
}

// The parser would stop at a NUL byte and never see the rest, where exiftool reads on: such a
// sidecar fails its photo before anything is written.
TEST(XmpSidecar, ASidecarHoldingANulByteIsRefused) {
    TempDir dir;
    // Built from a count and a character, because the literal "\0" would be taken for an empty
    // string.
    const std::string nul(1, '\0');
    // The byte stands in an element's text, in an attribute's value, after the end of a complete
    // sidecar, and between two sidecars. In the last two the part before it is well-formed by
    // itself, so a parser stopping there would report no error.
    const std::string cases[] = {
        kRdfOpen + " <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiffNs + "\">\n  <tiff:Make>a" + nul +
            "b</tiff:Make>\n  <tiff:Orientation>6</tiff:Orientation>\n </rdf:Description>\n" + kRdfClose,
        kRdfOpen + " <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiffNs + "\" tiff:Make=\"a" + nul +
            "b\" tiff:Orientation=\"6\"/>\n" + kRdfClose,
        with_value(kRdfOpen + kTiffAttribute + kRdfClose, "6") + nul,
        // The part before the NUL has no orientation, the part after it one that exiftool reads.
        kRdfOpen + " <rdf:Description rdf:about=\"\"/>\n" + kRdfClose + nul +
            with_value(kRdfOpen + kTiffAttribute + kRdfClose, "6"),
    };
    for (const auto& text : cases) {
        const auto path = dir.write("IMG_1.xmp", text);
        const auto state = inspect(path, 1);
        ASSERT_FALSE(state.ok()) << text;
        EXPECT_EQ(state.error().message, "The sidecar holds a NUL byte");
        // Called although inspect has refused, to show that apply makes the same check before it
        // writes.
        const auto applied = apply(path, SidecarChange::Replaced, 6, 3);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error().message, "The sidecar holds a NUL byte");
        // The strings are compared with their length, so the text after the NUL byte counts as
        // well.
        EXPECT_EQ(read_all(path), text);
    }
}

// Nesting as deep as a sidecar's size allows costs a time that grows with the size only: the
// turn of a sidecar whose other property nests 200,000 elements is read and made whole.
TEST(XmpSidecar, ADeeplyNestedSidecarIsTurnedWhole) {
    TempDir dir;
    // Deep enough that a reader using one stack frame per level would be likely to run out of
    // stack.
    constexpr size_t kDepth = 200000;
    std::string deep;
    // One level takes 3 bytes for "<e>" and 4 for "</e>", so 200,000 levels make 1,400,000 bytes,
    // well below the size limit for sidecars.
    deep.reserve(kDepth * 7);
    for (size_t i = 0; i < kDepth; ++i)
        deep += "<e>";
    for (size_t i = 0; i < kDepth; ++i)
        deep += "</e>";
    // The nest goes into an element in front of the orientation, so the reader must pass through
    // all of it to reach the value.
    const std::string text =
        replaced(with_value(kRdfOpen + kTiffElement + kRdfClose, "1"), "  <tiff:Orientation>",
                 "  <tiff:Make>" + deep + "</tiff:Make>\n  <tiff:Orientation>");
    const auto path = dir.write("IMG_1.xmp", text);
    const auto state = inspect(path, 1);
    ASSERT_TRUE(state.ok()) << state.error().message;
    EXPECT_EQ(state->change, SidecarChange::Replaced);
    EXPECT_EQ(state->orientation, 1);
    ASSERT_TRUE(apply(path, state->change, 1, 6, state->record).ok());
    // The comparison covers the nest too: the turn changes one digit and writes back the rest as
    // it was.
    EXPECT_EQ(read_all(path), replaced(text, "<tiff:Orientation>1<", "<tiff:Orientation>6<"));
    ASSERT_TRUE(revert(path, state->change, 1, 6, state->record).ok());
    EXPECT_EQ(read_all(path), text);
}

// Only what a write of this sidecar makes is removed: a temporary of another sidecar, a folder or
// link under such a name, or the user's file of the old fixed name stays.
TEST(XmpSidecar, RemoveTemporariesTakesOnlyThoseOfTheSidecar) {
    TempDir dir;
    const auto sidecar = dir.write("IMG_1.xmp", kAdobe);
    // Two temporaries for one sidecar, as two interrupted writes would leave them.
    const std::string ours[] = {temporary_path(sidecar).string(), temporary_path(sidecar).string()};
    // A new name for each call keeps a write from running into a temporary that is already there.
    EXPECT_NE(ours[0], ours[1]);
    for (const auto& name : ours) {
        // The temporary belongs in the sidecar's own folder, which is also where
        // remove_temporaries looks for it.
        EXPECT_EQ(std::filesystem::path(name).parent_path(), std::filesystem::path(dir.str()));
        write_whole(name, "partial");
    }
    // Sixteen characters, the length the varying part of such a name must have to be taken for
    // one.
    const std::string unique(16, 'a');
    // Each name is off in one point: no varying part, capitals in the sidecar's ending, a longer
    // sidecar name that begins alike, 17 characters where 16 belong, and letters that do not occur
    // in the varying part.
    const std::string others[] = {
        dir.write("IMG_1.xmp.corvane-tmp", "the user's"),
        dir.write("IMG_1.XMP." + unique + ".xmp.corvane-tmp", "another sidecar's"),
        dir.write("IMG_10.xmp." + unique + ".xmp.corvane-tmp", "another sidecar's"),
        dir.write("IMG_1.xmp." + unique + "a.xmp.corvane-tmp", "not one of ours"),
        dir.write("IMG_1.xmp." + std::string(16, 'G') + ".xmp.corvane-tmp", "not one of ours"),
    };
    // The name has the right form, so being a folder is what must save it. The link below is the
    // same kind of case.
    const auto folder = dir.file("IMG_1.xmp." + std::string(16, '1') + ".xmp.corvane-tmp");
    std::filesystem::create_directory(folder);
    const auto link = dir.file("IMG_1.xmp." + std::string(16, '2') + ".xmp.corvane-tmp");
    // The link leads to an existing regular file. A check that followed it would see a plain file
    // and remove the link.
    std::filesystem::create_symlink(others[0], link);

    // The count covers the files really removed: the two made above and none of the others.
    EXPECT_EQ(remove_temporaries(sidecar), 2u);
    for (const auto& name : ours)
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
    for (const auto& name : others)
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_all(sidecar), kAdobe);
    // A second call finds nothing and reports 0, so repeating the clean-up does no harm.
    EXPECT_EQ(remove_temporaries(sidecar), 0u);
}

// A sidecar that is a link is written beside the file it leads to: that is where its temporaries are.
TEST(XmpSidecar, RemoveTemporariesLooksBesideTheFileALinkLeadsTo) {
    // The link and its target have the same name but lie in different folders, so the folder alone
    // shows where the search took place.
    TempDir dir;
    std::filesystem::create_directory(dir.file("store"));
    const auto target = dir.write("store/IMG_1.xmp", kAdobe);
    const auto link = dir.file("IMG_1.xmp");
    std::filesystem::create_symlink(target, link);
    const auto beside_target = temporary_path(target);
    // temporary_path stays beside the path it is given and does not follow the link, so this name
    // lies in the link's folder and the one before it in "store".
    const auto beside_link = temporary_path(link);
    write_whole(beside_target, "partial");
    write_whole(beside_link, "not the link's to remove");

    // One removal: the search follows the link to its target and does not also clear the folder
    // the link is in.
    EXPECT_EQ(remove_temporaries(link), 1u);
    EXPECT_FALSE(std::filesystem::exists(beside_target));
    EXPECT_TRUE(std::filesystem::exists(beside_link));
    // The clean-up leaves the link itself in place and does not turn it into a file.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}
