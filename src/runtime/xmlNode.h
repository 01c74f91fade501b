#pragma once
// An XML document held as a tree of elements, built whole by expat and then
// read by slash-separated paths.
//
// A tree belongs to whoever holds its root: destroying a node destroys all
// its descendants. Destroying a node does not unlink it from its parent, so
// only roots are deleted directly; children go through deleteChild. A tree
// has no lock: it is read and changed by the one component holding it. Any
// number of threads may parse at once, each into its own tree.

#include <list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/uniString.h"

class xmlNode {
public:
    typedef std::pair<std::string, std::string> attribute_t;
    typedef std::vector<attribute_t> attributeList_t;
    typedef std::list<xmlNode *> nodeList_t;

    xmlNode(const std::string &name, const std::string &text);
    ~xmlNode();
    xmlNode(const xmlNode &) = delete;
    xmlNode &operator=(const xmlNode &) = delete;

    // Parses a whole document into a new tree that the caller deletes.
    // Throws std::runtime_error "XML parser error: <expat message> at line
    // <n>" when the document is not well-formed (an empty input included);
    // no partial tree is left behind.
    static xmlNode *parse(const char *data, int length);
    static xmlNode *parse(const std::string &document);
    static xmlNode *parse(const uniString::utf8 &document);

    // Tree editing. The node takes ownership of children it is given.
    void addChild(xmlNode *child);
    // Inserts before position; returns the position of the new child.
    nodeList_t::iterator insertChild(nodeList_t::iterator position, xmlNode *child);
    // Unlinks the child without destroying it (the caller owns it then);
    // returns the position that followed it.
    nodeList_t::iterator detachChild(nodeList_t::iterator position);
    // False when the node is not a child of this one.
    bool deleteChild(xmlNode *child);
    nodeList_t::iterator deleteChild(nodeList_t::iterator position);
    void addAttribute(const std::string &name, const std::string &value);

    const std::string &name() const { return m_name; }
    const attributeList_t &attributes() const { return m_attributes; }
    const std::string &text() const { return m_text; }
    uniString::utf8 textUtf8() const { return uniString::utf8(m_text); }
    // atoi rules; 0 when the text holds no number.
    int intValue() const;
    xmlNode *parent() const { return m_parent; }
    const nodeList_t &children() const { return m_children; }
    nodeList_t &children() { return m_children; }
    bool preserveWhitespace() const { return m_preserveWhitespace; }

    // Path lookups never throw and accept a null node. A leading "/" starts
    // at the root of the node's tree, whose name must equal the first
    // component; "." stays, ".." goes up; any other component picks the
    // first child of that name.
    static xmlNode *findNode(const xmlNode *node, const std::string &path);
    static xmlNode *findNode(const xmlNode *node, const uniString::utf8 &path);
    static xmlNode *findNode(const xmlNode *node, const char *path);
    // Every child named by the last component, below the node the other
    // components lead to, in document order.
    static nodeList_t findNodes(const xmlNode *node, const std::string &path);
    static nodeList_t findNodes(const xmlNode *node, const uniString::utf8 &path);
    static nodeList_t findNodes(const xmlNode *node, const char *path);

    // The value of the first attribute of that name. Throw std::runtime_error
    // "attribute <name> in node <node name> not found." when there is none.
    static std::string attribute(const xmlNode *node, const std::string &name);
    static void attribute(const xmlNode *node, const std::string &name, std::string &value);
    static void attributeAsDouble(const xmlNode *node, const std::string &name, double &value);
    static void attributeAsInt(const xmlNode *node, const std::string &name, int &value);
    static std::string attributeOr(const xmlNode *node, const std::string &name, const std::string &defaultValue);

    // Indented text for debugging; nothing is escaped.
    static void print(std::ostream &out, const xmlNode *node, int depth);

private:
    // The four expat handlers; the parser's user data is the node being
    // built.
    static void startElement(void *parser, const char *name, const char **attributes);
    static void endElement(void *parser, const char *name);
    static void characterData(void *parser, const char *data, int length);
    static void startCdata(void *parser);

    std::string m_name;
    attributeList_t m_attributes;
    std::string m_text;
    xmlNode *m_parent = nullptr;
    nodeList_t m_children;
    bool m_preserveWhitespace = false;
};

// Writes the node at depth 0, then a newline.
std::ostream &operator<<(std::ostream &out, const xmlNode &node);

// The text of the node at the path, or the default when node is null or the
// path leads nowhere. An element with empty text gives the empty text.
uniString::utf8 xmlGetString(const xmlNode *node, const std::string &path, const uniString::utf8 &defaultValue);
uniString::utf8 xmlGetString(const xmlNode *node, const uniString::utf8 &path, const uniString::utf8 &defaultValue);
uniString::utf8 xmlGetString(const xmlNode *node, const char *path, const uniString::utf8 &defaultValue);
// xmlNode::intValue of the node at the path, or the default.
int xmlGetInt(const xmlNode *node, const std::string &path, int defaultValue);
int xmlGetInt(const xmlNode *node, const uniString::utf8 &path, int defaultValue);
int xmlGetInt(const xmlNode *node, const char *path, int defaultValue);
