/*
 * Parses XML held in strings into trees of xmlNode objects and checks the texts, attributes,
 * parent links, path lookups, edits and printed form. A parse hands back the root as a raw pointer
 * that the caller must delete, so the tests put it into a tree_t; the nodes a lookup returns
 * belong to that tree and must not be used after it is gone. Malformed input surfaces as a
 * std::runtime_error, whose text parseError turns into a string to compare. Several tests share
 * songDocument, so a change to it moves the expected values in all of them.
 */
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runtime/xmlNode.h"

namespace {

typedef std::unique_ptr<xmlNode> tree_t;

tree_t parse(const std::string &document) {
    return tree_t(xmlNode::parse(document));
}

// The text of the exception a parse throws, or "" when it succeeds.
std::string parseError(const std::string &document) {
    try {
        // The tree is of no interest here, but it has to be freed when the parse succeeds. An
        // exception of another type is not caught and fails the calling test.
        delete xmlNode::parse(document);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// The <soon> between the second and third title is there for findNodes: a search that stopped at
// the first sibling with another name would miss seq 3.
const char *songDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<metadata>\n"
    "\t<song>\n"
    "\t\t<name>  A  Song  </name>\n"
    "\t\t<artist>Artist &amp; Band</artist>\n"
    "\t\t<year>1999</year>\n"
    "\t\t<empty></empty>\n"
    "\t</song>\n"
    "\t<extension>\n"
    "\t\t<title seq=\"1\">one</title>\n"
    "\t\t<title seq=\"2\">two</title>\n"
    "\t\t<soon>later</soon>\n"
    "\t\t<title seq=\"3\">three</title>\n"
    "\t</extension>\n"
    "</metadata>\n";

TEST(xmlNodeParse, indentedDocumentGivesTrimmedTextsAndStructure) {
    tree_t root = parse(songDocument);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name(), "metadata");
    EXPECT_EQ(root->parent(), nullptr);
    // Between its children the root holds just line breaks and tabs, which trimming reduces to
    // nothing.
    EXPECT_EQ(root->text(), "");
    ASSERT_EQ(root->children().size(), 2u);
    const xmlNode *song = root->children().front();
    EXPECT_EQ(song->name(), "song");
    EXPECT_EQ(song->parent(), root.get());
    // The two spaces at each end are trimmed, the two inside the text stay.
    EXPECT_EQ(xmlNode::findNode(root.get(), "song/name")->text(), "A  Song");
    EXPECT_EQ(xmlNode::findNode(root.get(), "song/artist")->text(), "Artist & Band");
    EXPECT_EQ(xmlNode::findNode(root.get(), "song/year")->intValue(), 1999);
}

TEST(xmlNodeParse, whitespacePreservationRules) {
    // xml:space="preserve" is inherited by <inner>, which has no attribute of its own, and
    // switched off again by <off>. The CDATA text keeps its spaces without any such attribute.
    tree_t root = parse("<r>"
                        "<keep xml:space=\"preserve\"> a <inner> b </inner><off xml:space=\"default\"> c </off></keep>"
                        "<cdata><![CDATA[  <raw> & ]]></cdata>"
                        "<mixed> a <child> x </child> b </mixed>"
                        "</r>");
    EXPECT_EQ(xmlGetString(root.get(), "keep", ""), " a ");
    EXPECT_TRUE(xmlNode::findNode(root.get(), "keep")->preserveWhitespace());
    EXPECT_EQ(xmlGetString(root.get(), "keep/inner", ""), " b ");
    EXPECT_EQ(xmlGetString(root.get(), "keep/off", ""), "c");
    EXPECT_EQ(xmlGetString(root.get(), "cdata", ""), "  <raw> & ");
    // Text around a child joins; the child's own text is not part of it and
    // inner white space stays.
    EXPECT_EQ(xmlGetString(root.get(), "mixed", ""), "a  b");
    EXPECT_EQ(xmlGetString(root.get(), "mixed/child", ""), "x");
}

TEST(xmlNodeParse, attributesInDocumentOrderWithoutDtdDefaults) {
    tree_t root = parse("<!DOCTYPE r [<!ATTLIST r dflt CDATA \"d\">]><r b=\"2\" a=\"1&lt;\" b2=\"x\"/>");
    // Three and not four: the default that the DTD declares for dflt is not added to the node.
    ASSERT_EQ(root->attributes().size(), 3u);
    EXPECT_EQ(root->attributes()[0], xmlNode::attribute_t("b", "2"));
    EXPECT_EQ(root->attributes()[1], xmlNode::attribute_t("a", "1<"));
    EXPECT_EQ(root->attributes()[2], xmlNode::attribute_t("b2", "x"));
    EXPECT_EQ(xmlNode::attributeOr(root.get(), "dflt", "none"), "none");
}

TEST(xmlNodeParse, malformedInputThrowsWithExpatMessageAndLine) {
    struct {
        const char *document;
        const char *message;
        int line;
    } cases[] = {
        {"", "no element found", 1},
        {"<a>\n<b>\n</a>", "mismatched tag", 3},
        {"<a></a><b/>", "junk after document element", 1},
        {"<a>&bogus;</a>", "undefined entity", 1},
        {"\n\n<a x='1' x='2'/>", "duplicate attribute", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(parseError(c.document),
                  std::string("XML parser error: ") + c.message + " at line " + std::to_string(c.line));
    }
}

TEST(xmlNodeParse, hostileInputNeverCrashes) {
    // Deep nesting, truncated at every length: each either parses or throws,
    // and partial trees are freed (checked by the sanitizer).
    std::string deep;
    // With 100000 open elements the input is incomplete and must throw; with as many end tags
    // added it must parse. Parsing and freeing both have to cope with this depth, where one nested
    // call per level could exhaust the stack.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_NE(parseError(deep), "");
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    tree_t root = parse(deep);
    EXPECT_EQ(root->name(), "a");

    const std::string doc = songDocument;
    // A cut of 0 is an empty buffer with a valid pointer. The last cut drops just the final line
    // break, so that one still parses, which is why no exception is demanded here.
    for (size_t cut = 0; cut < doc.size(); ++cut) {
        try {
            delete xmlNode::parse(doc.data(), static_cast<int>(cut));
        } catch (const std::runtime_error &e) {
            // rfind with start position 0 can match at the beginning alone, so this tests for the
            // prefix.
            EXPECT_EQ(std::string(e.what()).rfind("XML parser error: ", 0), 0u);
        }
    }
    // The length 8 counts 3 + 1 + 4 characters. Without it the string would end at the NUL and the
    // test would see a plain "<a>".
    EXPECT_NE(parseError(std::string("<a>\0</a>", 8)), "");
    EXPECT_THROW(delete xmlNode::parse(nullptr, 5), std::runtime_error);
    EXPECT_THROW(delete xmlNode::parse("<a/>", -1), std::runtime_error);
}

TEST(xmlNodeFind, pathTable) {
    tree_t root = parse(songDocument);
    const xmlNode *name = xmlNode::findNode(root.get(), "song/name");
    const xmlNode *song = name->parent();
    ASSERT_TRUE(name);
    // An absolute path names the root itself as its first step, while a relative one starts at the
    // children of the given node. Blanks around a step and empty steps are ignored, yet a wholly
    // empty path finds nothing, and neither does a step above the root. Where several nodes match,
    // as for extension/title, the first one is returned.
    struct {
        const char *path;
        const xmlNode *expected;
    } cases[] = {
        {"/metadata/song/name", name},
        {"song/name", name},
        {"./song/../song/name", name},
        {" song / name ", name},
        {"song//name/", name},
        {"/metadata", root.get()},
        {".", root.get()},
        {"song", song},
        {"/wrong/song", nullptr},
        {"song/missing", nullptr},
        {"..", nullptr},
        {"../metadata", nullptr},
        {"", nullptr},
        {"extension/title", root->children().back()->children().front()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(xmlNode::findNode(root.get(), c.path), c.expected);
    }
    // An absolute path works from any node of the tree.
    EXPECT_EQ(xmlNode::findNode(name, "/metadata/song/year"), xmlNode::findNode(root.get(), "song/year"));
    EXPECT_EQ(xmlNode::findNode(name, ".."), song);
    EXPECT_EQ(xmlNode::findNode(nullptr, "song"), nullptr);
    EXPECT_EQ(xmlNode::findNode(root.get(), uniString::utf8("song/name")), name);
}

TEST(xmlNodeFind, findNodesGivesEveryMatchInDocumentOrder) {
    tree_t root = parse(songDocument);
    const xmlNode::nodeList_t titles = xmlNode::findNodes(root.get(), "extension/title");
    ASSERT_EQ(titles.size(), 3u);
    // Joining the seq values checks the number and the order of the matches in one comparison.
    std::string seqs;
    for (const xmlNode *t : titles) seqs += xmlNode::attribute(t, "seq");
    EXPECT_EQ(seqs, "123");
    EXPECT_EQ(xmlNode::findNodes(root.get(), "/metadata/extension/title").size(), 3u);
    EXPECT_EQ(xmlNode::findNodes(root.get(), "song").size(), 1u);
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "extension/missing").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "nowhere/title").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "/wrong/extension").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "").empty());
    EXPECT_TRUE(xmlNode::findNodes(nullptr, "extension/title").empty());
}

TEST(xmlNodeFind, valueReadersAndDefaults) {
    tree_t root = parse(songDocument);
    // The default stands in for a missing node, not for an empty text.
    EXPECT_EQ(xmlGetString(root.get(), "song/empty", "dflt"), "");
    EXPECT_EQ(xmlGetString(root.get(), "song/missing", "dflt"), "dflt");
    EXPECT_EQ(xmlGetString(nullptr, "song/name", "dflt"), "dflt");
    EXPECT_EQ(xmlGetInt(root.get(), "/metadata/song/year", -1), 1999);
    // The node exists but its text is no number, so the result is 0 and not the default.
    EXPECT_EQ(xmlGetInt(root.get(), "song/name", -1), 0);
    EXPECT_EQ(xmlGetInt(root.get(), "song/missing", -1), -1);
    EXPECT_EQ(xmlGetInt(nullptr, "song/year", 7), 7);
}

TEST(xmlNodeAttributes, missingAttributeThrowsFixedText) {
    tree_t root = parse("<r><title seq=\"2\" rate=\"1.5\" n=\"x\"/></r>");
    const xmlNode *title = xmlNode::findNode(root.get(), "title");
    std::string text;
    double rate = 0;
    int seq = 0;
    xmlNode::attribute(title, "seq", text);
    xmlNode::attributeAsDouble(title, "rate", rate);
    xmlNode::attributeAsInt(title, "seq", seq);
    EXPECT_EQ(text, "2");
    EXPECT_DOUBLE_EQ(rate, 1.5);
    EXPECT_EQ(seq, 2);
    // A value that is no number does not throw: it overwrites the 2 from before with 0. An
    // exception is kept for a missing attribute or node.
    xmlNode::attributeAsInt(title, "n", seq);
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(xmlNode::attributeOr(title, "missing", "d"), "d");
    EXPECT_EQ(xmlNode::attributeOr(nullptr, "seq", "d"), "d");

    try {
        xmlNode::attribute(root.get(), "seq");
        // Reached when nothing was thrown; otherwise the handler compares the whole text, which
        // names both the attribute and the node.
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "attribute seq in node r not found.");
    }
    EXPECT_THROW(xmlNode::attributeAsInt(title, "missing", seq), std::runtime_error);
    EXPECT_THROW(xmlNode::attributeAsDouble(title, "missing", rate), std::runtime_error);
    EXPECT_THROW(xmlNode::attribute(nullptr, "seq"), std::runtime_error);
}

TEST(xmlNodeEdit, childrenAreLinkedAndOwned) {
    tree_t root(new xmlNode("root", "t"));
    xmlNode *a = new xmlNode("a", "");
    xmlNode *c = new xmlNode("c", "");
    root->addChild(a);
    root->addChild(c);
    // The new node goes in front of the given position, here that of c, and the returned iterator
    // points at the new node.
    xmlNode::nodeList_t::iterator pos = root->insertChild(std::next(root->children().begin()), new xmlNode("b", ""));
    EXPECT_EQ((*pos)->name(), "b");
    EXPECT_EQ((*pos)->parent(), root.get());
    std::string order;
    for (const xmlNode *n : root->children()) order += n->name();
    EXPECT_EQ(order, "abc");

    a->addChild(new xmlNode("grandchild", ""));
    // Detaching gives the node back to the caller with its own children still attached, so a needs
    // a new owner, or it and its grandchild would leak. The returned iterator points at the child
    // that followed.
    xmlNode::nodeList_t::iterator next = root->detachChild(root->children().begin());
    tree_t detached(a);
    EXPECT_EQ(a->parent(), nullptr);
    EXPECT_EQ((*next)->name(), "b");

    // This frees c, so the pointer must not be used afterwards. Only b is left for the deletion by
    // iterator below.
    EXPECT_TRUE(root->deleteChild(c));
    EXPECT_FALSE(root->deleteChild(a)); // detached: no longer a child
    root->deleteChild(root->children().begin());
    EXPECT_TRUE(root->children().empty());
}

TEST(xmlNodePrint, indentedForm) {
    tree_t root(new xmlNode("root", "t"));
    root->addAttribute("k", "v");
    xmlNode *child = new xmlNode("child", "x&y");
    root->addChild(child);
    std::ostringstream out;
    out << *root;
    // Texts are written as they are stored, so the & comes out unescaped. The root's own text
    // follows its start tag directly, and each child gets a line of its own, one tab deeper.
    EXPECT_EQ(out.str(), "\n<root k=\"v\">t\n\t<child>x&y</child>\n</root>\n");
}

} // namespace
