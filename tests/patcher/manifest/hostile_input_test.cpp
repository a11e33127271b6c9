// Manifests built to hurt: entity bombs, external entities, deep nesting, huge numbers, long
// paths and control characters. None may crash, read a local file into the tree, or leave a
// tree that the walks cannot handle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "patcher/files/file_node.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Feeds damaging manifests to the program by two routes. HostileInputTest parses a text, validates
// it with a real driver and runs the walks over whatever tree results; its tests then read the
// tree or the recorded events. ManifestParseLimitsTest calls the parser alone and compares the
// error it reports. The small builders at the top of each part generate the inputs, since most are
// too large or too regular to write out.
std::string Repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// Ten entities, l0 to l9, each made of ten references to the one before. A single &l9; therefore
// stands for 10^9 copies of 'lol', about 3 GB, out of a DTD of less than 1 KB. The text in use
// must hold the reference, or nothing is expanded.
std::string BillionLaughs(const std::string& use) {
    std::string dtd = "<!DOCTYPE HaldenPatcher [<!ENTITY l0 'lol'>";
    for (int i = 1; i < 10; ++i) {
        std::string previous = "&l" + std::to_string(i - 1) + ";";
        dtd += "<!ENTITY l" + std::to_string(i) + " '" + Repeat(previous, 10) + "'>";
    }
    return dtd + "]>" + use;
}

// Only the directories are counted by depth. The document element, the Product and the innermost
// File add three levels, so Nested(200) is 203 elements deep.
std::string Nested(int depth) {
    return "<HaldenPatcher><Product Name='P'>" + Repeat("<Directory Name='d'>", depth) +
           "<File Name='f'/>" + Repeat("</Directory>", depth) + "</Product></HaldenPatcher>";
}

class HostileInputTest : public ::testing::Test {
  protected:
    // Validates text as the retrieved manifest and runs every walk; answers whether the
    // document parsed and validated.
    bool Validate(const std::string& text) {
        // Each call starts with a new patcher, so the tree and events a test reads afterwards come
        // from the last text only. Pointers into an earlier tree must not be kept across calls.
        patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
        PatchDriver* driver = DriverOf(*patcher_);
        // The parsed document is put straight into the driver, in place of one it would have
        // retrieved.
        PatchDriverTestPeer(driver).manifestDocument = ParseXml(text);
        // Refused text ends here: no validation, no walks, and no tree for the test to read.
        if (!PatchDriverTestPeer(driver).manifestDocument) {
            return false;
        }
        bool valid = driver->ValidateManifest();
        // The walks also run when validation failed but left a tree behind. Their results are
        // dropped, because the point is that they return at all.
        if (Distribution* top = PatchDriverTestPeer(driver).topDistribution.get()) {
            top->CountFiles(nullptr, 0);
            top->SumTotalSize(nullptr, 0);
            top->SumDownloadSize(nullptr, 0);
            top->MaxSpaceNeeded(nullptr, 0);
            top->Scan(dir_.path().c_str());
            top->CollectState();
        }
        return valid;
    }
    // Joins the recorded events without separators. Call it after Validate, which creates the
    // patcher.
    std::string Everything() {
        std::string all;
        for (const std::string& event : patcher_->Events()) {
            all += event;
        }
        return all;
    }

    // Declared before the patcher and so destroyed after it: the directory outlives the driver
    // that scanned it.
    TempDir dir_;
    std::unique_ptr<RecordingPatcher> patcher_;
};

TEST_F(HostileInputTest, EntityBombsAreRefusedByTheParser) {
    // The bomb is tried in an attribute value here and in element content below, as a parser
    // expands entities separately in the two places.
    EXPECT_FALSE(Validate(BillionLaughs("<HaldenPatcher><Product Name='&l9;'/></HaldenPatcher>")));
    EXPECT_FALSE(
        Validate(BillionLaughs("<HaldenPatcher><Product Name='P'>&l9;</Product>"
                               "</HaldenPatcher>")));
}

// The parser checks an entity's size once; every further use is cheap to parse. Read expanded,
// a 5 MB manifest of files named by one 1 MB entity would cost hundreds of gigabytes.
TEST_F(HostileInputTest, EntityUsedByManyAttributesIsNeverExpanded) {
    // The text is about 140 KB: one entity of 100,000 characters and 1,000 files of 40 characters
    // each. With two uses per file, expansion would give 2,000 * 100,000 characters, or 200 MB.
    const std::string manifest =
        "<!DOCTYPE HaldenPatcher [<!ENTITY big '" + std::string(100000, 'x') +
        "'>]><HaldenPatcher><Product Name='P'>" +
        Repeat("<File Name='&big;' LocalName='a&big;b'/>", 1000) + "</Product></HaldenPatcher>";
    ASSERT_TRUE(Validate(manifest));
    ManifestNode* file =
        PatchDriverTestPeer(DriverOf(*patcher_)).topDistribution->GetNode()->GetFirstChild();
    ASSERT_TRUE(file && file->GetName());
    // The length is asserted first, so that a failure stops here and does not print a name of
    // 100,000 characters.
    ASSERT_LT(std::strlen(file->GetName()), 100u) << "the entity was expanded";
    // An unexpanded reference stays in the value as its literal text, also in the middle of other
    // characters.
    EXPECT_STREQ("&big;", file->GetName());
    EXPECT_STREQ("a&big;b", file->GetLocalName());
}

TEST_F(HostileInputTest, ExternalEntitiesNeverReadLocalFiles) {
    // The text file is the target of the general entities. The DTD file declares an entity with
    // the same marker, for the inputs that load declarations instead of text.
    WriteFile(dir_ / "secret.txt", "SECRET");
    WriteFile(dir_ / "secret.dtd", "<!ENTITY leak 'SECRET'>");
    const std::string file = "file://" + dir_.path();
    // Four ways to pull in a file: an external entity in an attribute value, one in element
    // content, a parameter entity that brings in declarations, and an external DTD named by the
    // DOCTYPE itself.
    const std::vector<std::string> inputs = {
        "<!DOCTYPE HaldenPatcher [<!ENTITY x SYSTEM '" + file +
            "/secret.txt'>]><HaldenPatcher><Product Name='&x;'/></HaldenPatcher>",
        "<!DOCTYPE HaldenPatcher [<!ENTITY x SYSTEM '" + file +
            "/secret.txt'>]><HaldenPatcher><Product Name='P'>&x;<File Name='f'/></Product>"
            "</HaldenPatcher>",
        "<!DOCTYPE HaldenPatcher [<!ENTITY % p SYSTEM '" + file +
            "/secret.dtd'>%p;]><HaldenPatcher><Product Name='&leak;'/></HaldenPatcher>",
        "<!DOCTYPE HaldenPatcher SYSTEM '" + file +
            "/secret.dtd'><HaldenPatcher><Product Name='&leak;'/></HaldenPatcher>",
    };
    for (const std::string& input : inputs) {
        // The answer is ignored on purpose. A manifest may be refused or may parse with the
        // reference unresolved; what counts is that the file's text does not show up in the
        // events.
        Validate(input);
        EXPECT_EQ(std::string::npos, Everything().find("SECRET")) << input;
    }
}

TEST_F(HostileInputTest, NestingBeyondTheParsersLimitIsRefusedAndBelowItWalks) {
    EXPECT_FALSE(Validate(Nested(10000)));
    EXPECT_TRUE(Validate(Nested(200)));
    // Taken after the second call, so this is the tree with 200 directories.
    Distribution* top = PatchDriverTestPeer(DriverOf(*patcher_)).topDistribution.get();
    // Validate has already run CountFiles on this tree, so the counted option is cleared before
    // the count is asked for again.
    top->SetOption(kOptionCounted, 0);
    EXPECT_EQ(1u, top->CountFiles(nullptr, 0));
}

TEST_F(HostileInputTest, OddValuesStillGiveATreeTheWalksHandle) {
    // The first manifest has numbers beyond 32 and 64 bits, negative sizes and a time stamp with
    // too many fields; 4294967295 is the largest uint32_t, the type in which sizes are summed. The
    // second has names of 600 and 300 characters and twenty nested directories of 40, whose joined
    // path takes 20 * 40 + 19 = 819. The third has control characters XML permits as references, a
    // bare drive as local name, empty names and a folder macro as root.
    const std::vector<std::string> inputs = {
        "<HaldenPatcher Version='99999999999999999999'><Product Name='P' Port='-99999999999'>"
        "<File Name='f' TotalSize='999999999999999999999' DownloadSize='-1' "
        "CRC='-99999999999999999999' TimeStamp='99999999:99999999:1:2:3:4:5:6:7'/>"
        "<File Name='g' TotalSize='4294967295'/></Product></HaldenPatcher>",
        "<HaldenPatcher><Product Name='P'><File Name='" + std::string(600, 'n') +
            "'/><Directory Name='" + std::string(300, 'd') + "'><File Name='x'/></Directory>" +
            Repeat("<Directory Name='" + std::string(40, 'p') + "'>", 20) + "<File Name='y'/>" +
            Repeat("</Directory>", 20) + "</Product></HaldenPatcher>",
        "<HaldenPatcher><Product Name='P' Root='" + std::string(400, 'r') +
            "'><File Name='a&#9;b&#10;c&#13;'/><File LocalName='C:'/><File Name=''/>"
            "<Distribution RemotePath='' Root='::Desktop::'/></Product></HaldenPatcher>",
    };
    for (const std::string& input : inputs) {
        // These must pass validation, not merely survive it. The message is cut to 80 characters
        // because the inputs run to hundreds.
        EXPECT_TRUE(Validate(input)) << input.substr(0, 80);
    }
}

TEST_F(HostileInputTest, MalformedTextIsRefused) {
    // XML 1.0 permits no control characters below the space except tab, line feed and carriage
    // return, whether raw or written as a reference. The bytes FF and FE cannot occur in UTF-8,
    // which applies when no encoding is declared.
    const std::vector<std::string> inputs = {
        "",
        "<HaldenPatcher><Product Name='a&#1;b'/></HaldenPatcher>",
        std::string("<HaldenPatcher><Product Name='a\x01b'/></HaldenPatcher>"),
        "<HaldenPatcher><Product Name='\xff\xfe'/></HaldenPatcher>",
        "<HaldenPatcher><Product Name='P'><File Name='f'/>",
        std::string("<HaldenPatcher>\0</HaldenPatcher>", 31),
    };
    for (const std::string& input : inputs) {
        EXPECT_FALSE(Validate(input));
    }
}

}  // namespace

namespace {

// Numbers the names, because a repeated attribute name is an error in itself and would hide the
// one under test. The leading space lets the result follow a tag name directly: Attributes(2)
// gives " a0='' a1=''".
std::string Attributes(size_t count) {
    std::string attributes;
    for (size_t i = 0; i < count; ++i) {
        attributes += " a" + std::to_string(i) + "=''";
    }
    return attributes;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Besides returning the error, checks on every call that a document comes back exactly when the
// error is None.
ManifestParseError ParseError(const std::string& text, const ManifestAbortCheck& abort = {}) {
    ManifestParseStatus status;
    XmlDocument document = ParseManifestMemory(text.data(), text.size(), &status, abort);
    EXPECT_EQ(document == nullptr, status.error != ManifestParseError::None);
    return status.error;
}

// libxml2 compares every attribute of an element with the ones before it: 450,000 of them took
// over twenty minutes. The count is refused before the parser sees the text.
TEST(ManifestParseLimitsTest, AnElementWithTooManyAttributesIsRefusedBeforeParsing) {
    const std::string product =
        "<HaldenPatcher><Product Name='P'" + Attributes(450000) + "/></HaldenPatcher>";
    EXPECT_EQ(ManifestParseError::TooManyAttributes, ParseError(product));

    const std::string limit = std::to_string(kManifestMaxAttributesPerElement);
    // The limit is inclusive: exactly the maximum parses, one more is refused. In the third case x
    // makes one too many; a count that took the quoted '>' for the end of the tag would see x
    // alone and let it pass.
    struct Case {
        std::string text;
        ManifestParseError expected;
    } cases[] = {
        {"<HaldenPatcher" + Attributes(kManifestMaxAttributesPerElement) + "/>",
         ManifestParseError::None},
        {"<HaldenPatcher" + Attributes(kManifestMaxAttributesPerElement + 1) + "/>",
         ManifestParseError::TooManyAttributes},
        // '>' inside a value does not end the tag.
        {"<HaldenPatcher x='>'" + Attributes(kManifestMaxAttributesPerElement) + "/>",
         ManifestParseError::TooManyAttributes},
        // Markup-like text in comments and CDATA is not an element.
        {"<HaldenPatcher><!-- <x" + Attributes(1000) + "> --><![CDATA[<y" + Attributes(1000) +
             ">]]></HaldenPatcher>",
         ManifestParseError::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ParseError(c.text)) << c.text.substr(0, 60);
    }

    // libxml2 parses the elements of an entity when it is first used: they are counted too,
    // also when written with character references. Each form parses with a few attributes.
    const std::function<std::string(size_t)> hidden[] = {
        [](size_t n) {
            // The element stands openly in the entity's value, which is in double quotes because
            // the attributes use single ones.
            return "<!DOCTYPE HaldenPatcher [<!ENTITY e \"<File" + Attributes(n) +
                   "/>\">]><HaldenPatcher>&e;</HaldenPatcher>";
        },
        [](size_t n) {
            // &#60; and &#62; are '<' and '>'. XML resolves character references when the entity
            // is declared, so its text is real markup by the time &e; is used.
            return "<!DOCTYPE HaldenPatcher [<!ENTITY e \"&#60;File" + Attributes(n) +
                   "/&#62;\">]><HaldenPatcher>&e;</HaldenPatcher>";
        },
        [](size_t n) {
            // Hexadecimal 3c is 60, again '<'. XML allows any number of leading zeros, so the
            // count cannot rely on one fixed spelling.
            return "<!DOCTYPE HaldenPatcher [<!ENTITY e \"&#x000000000000000003c;File" +
                   Attributes(n) + "/>\">]><HaldenPatcher>&e;</HaldenPatcher>";
        },
        [](size_t n) {
            // Here the declaration of e is itself the text of p, so references are resolved twice:
            // &#38;#60; becomes &#60; when p is declared and '<' when e is. The attributes' quotes
            // take the same route to a double quote, since a single one would end the value of e.
            return "<!DOCTYPE HaldenPatcher [<!ENTITY % p \"<!ENTITY e '&#38;#60;File" +
                   Replace(Attributes(n), "'", "&#38;#34;") +
                   "/>'>\">%p;]><HaldenPatcher>&e;</HaldenPatcher>";
        },
    };
    for (const auto& form : hidden) {
        // Parsing with ten attributes proves the form itself is valid, so the refusal of 1,000
        // must come from the count.
        EXPECT_EQ(ManifestParseError::None, ParseError(form(10))) << form(1);
        EXPECT_EQ(ManifestParseError::TooManyAttributes, ParseError(form(1000))) << form(1);
    }
}

TEST(ManifestParseLimitsTest, AManifestWithManyElementsParses) {
    std::string manifest = "<HaldenPatcher><Product Name='P'>";
    for (int i = 0; i < 100000; ++i) {
        manifest += "<File Name='f" + std::to_string(i) + "' TotalSize='10' CRC='-5'/>";
    }
    manifest += "</Product></HaldenPatcher>";
    // Makes sure the text spans many chunks, so that chunk borders fall within the run of
    // elements.
    ASSERT_GT(manifest.size(), 10 * kManifestParseChunkBytes);
    EXPECT_EQ(ManifestParseError::None, ParseError(manifest));
}

TEST(ManifestParseLimitsTest, TextAboveTheCapIsRefusedUnread) {
    // The text exceeds the cap by the 17 characters around the spaces. It is also not well-formed,
    // so TooLarge rather than Malformed shows that the size is checked first.
    std::string huge = "<HaldenPatcher>" + std::string(kManifestMaxInflatedBytes, ' ') + "/>";
    EXPECT_EQ(ManifestParseError::TooLarge, ParseError(huge));
    EXPECT_EQ(ManifestParseError::Empty, ParseError(""));
}

// The attribute count reads the text as ASCII; encodings where that does not hold are refused.
TEST(ManifestParseLimitsTest, EncodingsTheCountCannotReadAreRefused) {
    // FF FE is the byte order mark of little-endian UTF-16; the loop then follows each ASCII
    // character with a zero byte.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<HaldenPatcher" + Attributes(1000) + "/>")) {
        utf16 += c;
        utf16 += '\0';
    }
    // Refusal can follow from the byte order mark or from the declared name alone, even if the
    // bytes are plain ASCII. ISO-2022-JP switches character sets by escape sequences, so a byte
    // equal to '<' need not be one. In windows-1252 and UTF-8 the ASCII bytes keep their meaning,
    // so both are accepted.
    struct Case {
        std::string text;
        ManifestParseError expected;
    } cases[] = {
        {utf16, ManifestParseError::UnsupportedEncoding},
        {"<?xml version='1.0' encoding='UTF-16'?><HaldenPatcher/>",
         ManifestParseError::UnsupportedEncoding},
        {"<?xml version='1.0' encoding='ISO-2022-JP'?><HaldenPatcher/>",
         ManifestParseError::UnsupportedEncoding},
        {"<?xml version='1.0' encoding='windows-1252'?><HaldenPatcher N='\xe9'/>",
         ManifestParseError::None},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><HaldenPatcher/>",
         ManifestParseError::None},
        {"\x4C\x6F\xA7\x94", ManifestParseError::Malformed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ParseError(c.text)) << c.text.substr(0, 40);
    }
}

// A cancel must not wait for the whole document: the check is asked between chunks.
TEST(ManifestParseLimitsTest, AnAbortCheckStopsTheParseBetweenChunks) {
    std::string manifest = "<HaldenPatcher><Product Name='P'>";
    while (manifest.size() < 20 * kManifestParseChunkBytes) {
        manifest += "<File Name='abcdefghijklmnopqrstuvwxyz'/>";
    }
    manifest += "</Product></HaldenPatcher>";
    int asked = 0;
    // The check says stop when asked the third time; a count of exactly 3 shows that it is not
    // asked again after that.
    EXPECT_EQ(ManifestParseError::Aborted, ParseError(manifest, [&] { return ++asked == 3; }));
    EXPECT_EQ(3, asked);
    asked = 0;
    // This condition is never true, so the check only counts. With more than twenty chunks of text
    // it must be asked at least twenty times.
    EXPECT_EQ(ManifestParseError::None, ParseError(manifest, [&] { return ++asked < 0; }));
    EXPECT_GE(asked, 20);
}

TEST(ManifestParseLimitsTest, AValueAcrossChunkBoundariesArrivesWhole) {
    // Three chunks and a bit: wherever the value starts, it crosses several borders, both as an
    // attribute and as text.
    const std::string value(3 * kManifestParseChunkBytes + 17, 'v');
    const std::string manifest =
        "<HaldenPatcher Name='" + value + "'>" + value + "</HaldenPatcher>";
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    ASSERT_TRUE(document);
    xmlNode* root = xmlDocGetRootElement(document.get());
    // xmlGetProp and xmlNodeGetContent both return copies that belong to the caller, hence the
    // xmlFree calls at the end.
    xmlChar* name = xmlGetProp(root, reinterpret_cast<const xmlChar*>("Name"));
    xmlChar* content = xmlNodeGetContent(root);
    EXPECT_EQ(value, reinterpret_cast<const char*>(name));
    EXPECT_EQ(value, reinterpret_cast<const char*>(content));
    xmlFree(name);
    xmlFree(content);
}

// Errors are values for the caller's log; libxml2 writes nothing of its own.
TEST(ManifestParseLimitsTest, ParseErrorsAreReportedNotPrinted) {
    const std::string broken = "<HaldenPatcher>\n<Product Name='P'>\n<File</HaldenPatcher>";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ManifestParseStatus status;
    XmlDocument document = ParseManifestMemory(broken.data(), broken.size(), &status);
    // Both captures end before the checks, so that a failure message of the test itself still gets
    // printed.
    std::string printed = ::testing::internal::GetCapturedStdout();
    printed += ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(document);
    EXPECT_EQ(ManifestParseError::Malformed, status.error);
    // Lines count from 1. The third is the one where a new '<' appears inside the unfinished File
    // tag.
    EXPECT_EQ(3, status.line);
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ("", printed);
}

}  // namespace
