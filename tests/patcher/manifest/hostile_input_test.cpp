// Manifests built to hurt: entity bombs, external entities, deep nesting, huge numbers, long
// paths and control characters. None may crash, read a local file into the tree, or leave a
// tree that the walks cannot handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/files/file_node.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

std::string Repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

std::string BillionLaughs(const std::string& use) {
    std::string dtd = "<!DOCTYPE HaldenPatcher [<!ENTITY l0 'lol'>";
    for (int i = 1; i < 10; ++i) {
        std::string previous = "&l" + std::to_string(i - 1) + ";";
        dtd += "<!ENTITY l" + std::to_string(i) + " '" + Repeat(previous, 10) + "'>";
    }
    return dtd + "]>" + use;
}

std::string Nested(int depth) {
    return "<HaldenPatcher><Product Name='P'>" + Repeat("<Directory Name='d'>", depth) +
           "<File Name='f'/>" + Repeat("</Directory>", depth) + "</Product></HaldenPatcher>";
}

class HostileInputTest : public ::testing::Test {
  protected:
    // Validates text as the retrieved manifest and runs every walk; answers whether the
    // document parsed and validated.
    bool Validate(const std::string& text) {
        patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
        PatchDriver* driver = patcher_->GetDriver();
        driver->manifestDocument.reset(ParseXml(text).release());
        if (!driver->manifestDocument) {
            return false;
        }
        bool valid = driver->ValidateManifest();
        if (Distribution* top = driver->topDistribution.get()) {
            top->CountFiles(nullptr, 0);
            top->SumTotalSize(nullptr, 0);
            top->SumDownloadSize(nullptr, 0);
            top->MaxSpaceNeeded(nullptr, 0);
            top->Scan(dir_.path().c_str());
            top->CollectState();
        }
        return valid;
    }
    std::string Everything() {
        std::string all;
        for (const std::string& event : patcher_->Events()) {
            all += event;
        }
        return all;
    }

    TempDir dir_;
    std::unique_ptr<RecordingPatcher> patcher_;
};

TEST_F(HostileInputTest, EntityBombsAreRefusedByTheParser) {
    EXPECT_FALSE(Validate(BillionLaughs("<HaldenPatcher><Product Name='&l9;'/></HaldenPatcher>")));
    EXPECT_FALSE(
        Validate(BillionLaughs("<HaldenPatcher><Product Name='P'>&l9;</Product>"
                               "</HaldenPatcher>")));
}

// The parser checks an entity's size once; every further use is cheap to parse. Read expanded,
// a 5 MB manifest of files named by one 1 MB entity would cost hundreds of gigabytes.
TEST_F(HostileInputTest, EntityUsedByManyAttributesIsNeverExpanded) {
    const std::string manifest =
        "<!DOCTYPE HaldenPatcher [<!ENTITY big '" + std::string(100000, 'x') +
        "'>]><HaldenPatcher><Product Name='P'>" +
        Repeat("<File Name='&big;' LocalName='a&big;b'/>", 1000) + "</Product></HaldenPatcher>";
    ASSERT_TRUE(Validate(manifest));
    ManifestNode* file = patcher_->GetDriver()->topDistribution->GetNode()->GetFirstChild();
    ASSERT_TRUE(file && file->GetName());
    ASSERT_LT(std::strlen(file->GetName()), 100u) << "the entity was expanded";
    EXPECT_STREQ("&big;", file->GetName());
    EXPECT_STREQ("a&big;b", file->GetLocalName());
}

TEST_F(HostileInputTest, ExternalEntitiesNeverReadLocalFiles) {
    WriteFile(dir_ / "secret.txt", "SECRET");
    WriteFile(dir_ / "secret.dtd", "<!ENTITY leak 'SECRET'>");
    const std::string file = "file://" + dir_.path();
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
        Validate(input);
        EXPECT_EQ(std::string::npos, Everything().find("SECRET")) << input;
    }
}

TEST_F(HostileInputTest, NestingBeyondTheParsersLimitIsRefusedAndBelowItWalks) {
    EXPECT_FALSE(Validate(Nested(10000)));
    EXPECT_TRUE(Validate(Nested(200)));
    Distribution* top = patcher_->GetDriver()->topDistribution.get();
    top->SetOption(kOptionCounted, 0);
    EXPECT_EQ(1u, top->CountFiles(nullptr, 0));
}

TEST_F(HostileInputTest, OddValuesStillGiveATreeTheWalksHandle) {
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
        EXPECT_TRUE(Validate(input)) << input.substr(0, 80);
    }
}

TEST_F(HostileInputTest, MalformedTextIsRefused) {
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
