#include "patcher/manifest/attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "patcher/manifest/manifest_document.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/temp_dir.h"

using testing_support::ParseXml;
using testing_support::TempDir;

namespace {

// The document element of <E name="value"/>, or of <E/> when value is null.
struct Element {
    explicit Element(const char* value) {
        std::string xml = value ? std::string("<E a=\"") + value + "\"/>" : "<E/>";
        document = ParseXml(xml);
        element = xmlDocGetRootElement(document.get());
    }
    XmlDocument document;
    xmlNode* element;
};

TEST(AttributesTest, BoolWordsInAnyCaseElseTheDefault) {
    struct Case {
        const char* value;
        bool whenDefaultFalse;
        bool whenDefaultTrue;
    };
    const Case cases[] = {
        {"y", true, true},       {"YES", true, true},    {"t", true, true},
        {"True", true, true},    {"oN", true, true},     {"1", true, true},
        {"n", false, false},     {"No", false, false},   {"F", false, false},
        {"FALSE", false, false}, {"off", false, false},  {"0", false, false},
        {"", false, true},       {"2", false, true},     {"yes ", false, true},
        {"maybe", false, true},  {nullptr, false, true},
    };
    for (const Case& c : cases) {
        Element e(c.value);
        SCOPED_TRACE(c.value ? c.value : "<absent>");
        EXPECT_EQ(c.whenDefaultFalse, ReadBoolAttribute(e.element, "a", false));
        EXPECT_EQ(c.whenDefaultTrue, ReadBoolAttribute(e.element, "a", true));
    }
}

TEST(AttributesTest, TriStateInheritsForAnythingButTheWords) {
    const std::pair<const char*, int> cases[] = {
        {"Yes", 1}, {"on", 1}, {"0", 0}, {"OFF", 0}, {"", 2}, {"perhaps", 2}, {nullptr, 2}};
    for (const auto& [value, expected] : cases) {
        Element e(value);
        EXPECT_EQ(expected, ReadTriStateAttribute(e.element, "a")) << (value ? value : "<absent>");
    }
}

TEST(AttributesTest, IntegersWrapInThirtyTwoBits) {
    const std::pair<const char*, int32_t> cases[] = {
        {"42", 42},
        {"  -17", -17},
        {"+8x9", 8},
        {"abc", 0},
        {"", 0},
        {"3735928559", -559038737},  // unsigned and signed spelling of one CRC
        {"-559038737", -559038737},
        {"4294967296", 0},
        {"99999999999999999999999999", -469762049},  // the value mod 2^32
    };
    for (const auto& [value, expected] : cases) {
        Element e(value);
        EXPECT_EQ(expected, ReadIntAttribute(e.element, "a", 5)) << value;
    }
    Element absent(nullptr);
    EXPECT_EQ(5, ReadIntAttribute(absent.element, "a", 5));
}

TEST(AttributesTest, StringsKeepAbsentAndEmptyApart) {
    Element empty("");
    Element absent(nullptr);
    EXPECT_EQ(Text(""), ReadStringAttribute(empty.element, "a", "fallback"));
    EXPECT_EQ(Text("fallback"), ReadStringAttribute(absent.element, "a", "fallback"));
    EXPECT_EQ(std::nullopt, ReadStringAttribute(absent.element, "a", nullptr));
    // Character references are decoded like any other attribute text.
    Element escaped("a&amp;b&#65;");
    EXPECT_EQ(Text("a&bA"), ReadStringAttribute(escaped.element, "a", nullptr));
}

// The one-walk lookup must find what the per-name readers find, and the model form (no libxml2
// attribute nodes) what the full document gives: the first attribute of a name (a prefixed one
// counts by its local name), defaults the internal subset declares, entity references kept as
// written, character references and predefined entities decoded, white space normalised, names
// that share a first letter told apart.
TEST(AttributesTest, LookupAndModelFormAnswerWhatTheSingleReadersAnswer) {
    const char* const documents[] = {
        "<E CRC='12' Compressed='no' Name='n' Count=' 7'/>",
        "<E xmlns:p='urn:p' p:Name='prefixed' Name='plain' CRC=''/>",
        "<!DOCTYPE E [<!ATTLIST E Compressed CDATA 'yes' Name CDATA 'declared'>]>"
        "<E CRC='-1'/>",
        "<!DOCTYPE E [<!ENTITY x 'expanded'>]><E Name='a&x;b' Count='&x;' CRC='&amp;x;'/>",
        "<E Name='&amp;&#38;&lt;&gt;&quot;&apos;&#x41;&#233;&#x1F600;' CRC='a&#10;b\tc\nd'"
        " Count='&amp;amp;'/>",
        "<E/>",
        // A prefix without a namespace is part of the name.
        "<E u:Name='undeclared' Name='plain'/>",
    };
    const char* const names[] = {"Name", "CRC", "Compressed", "Count", "Missing", "u:Name"};
    for (const char* xml : documents) {
        SCOPED_TRACE(xml);
        XmlDocument document = ParseXml(xml);
        XmlDocument model =
            ParseManifestMemory(xml, std::strlen(xml), nullptr, {}, ManifestForm::Model);
        const xmlNode* element = xmlDocGetRootElement(document.get());
        ASSERT_NE(nullptr, element);
        ASSERT_NE(nullptr, model);
        const xmlNode* modelElement = xmlDocGetRootElement(model.get());
        EXPECT_EQ(nullptr, modelElement->properties);
        for (const xmlNode* reading : {element, modelElement}) {
            const AttributeLookup lookup(
                reading, {"Name", "CRC", "Compressed", "Count", "Missing", "u:Name"});
            for (size_t i = 0; i < std::size(names); ++i) {
                SCOPED_TRACE(std::string(names[i]) + (reading == element ? "" : " (model)"));
                const Text expected = ReadStringAttribute(element, names[i], "fallback");
                EXPECT_EQ(expected, ReadStringAttribute(reading, names[i], "fallback"));
                EXPECT_EQ(expected, lookup.String(i, "fallback"));
                EXPECT_EQ(ReadStringAttribute(element, names[i], nullptr).has_value(),
                          lookup.Has(i));
                EXPECT_EQ(ReadIntAttribute(element, names[i], 5), lookup.Int(i, 5));
                EXPECT_EQ(ReadBoolAttribute(element, names[i], true), lookup.Bool(i, true));
                EXPECT_EQ(ReadTriStateAttribute(element, names[i]), lookup.TriState(i));
            }
        }
    }
    // The cases above are not vacuous: the prefixed attribute comes first, the default is found.
    XmlDocument prefixed = ParseXml(documents[1]);
    EXPECT_EQ(Text("prefixed"),
              AttributeLookup(xmlDocGetRootElement(prefixed.get()), {"Name"}).String(0, nullptr));
    XmlDocument declared = ParseXml(documents[2]);
    EXPECT_EQ(Text("declared"),
              AttributeLookup(xmlDocGetRootElement(declared.get()), {"Name"}).String(0, nullptr));
}

// A document of the model form is written out with its attributes.
TEST(AttributesTest, ModelFormIsSavedWithItsAttributes) {
    TempDir dir;
    const std::string xml = "<Other A='1'><Inner B='x&amp;y'/></Other>";
    XmlDocument model =
        ParseManifestMemory(xml.data(), xml.size(), nullptr, {}, ManifestForm::Model);
    ASSERT_TRUE(SaveManifestFile(model.get(), (dir / "saved.xml").c_str()));
    const std::string saved = testing_support::ReadFile(dir / "saved.xml");
    EXPECT_NE(std::string::npos, saved.find("<Other A=\"1\"><Inner B=\"x&amp;y\"/></Other>"))
        << saved;
}

}  // namespace
