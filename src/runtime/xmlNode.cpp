/*
 * Builds the tree in one expat pass, using the parser's user data as a cursor: a start tag hangs a
 * new node below the cursor and moves it down, character data is appended to the node there, and
 * an end tag finishes the text and moves it up. The root has no parent to move to, so it is still
 * the cursor at the end and parse returns it. Path lookups are split by startOfPath and followed
 * by walk; attribute readers rest on findAttribute, value readers on findNode. Overloads for other
 * string types convert and forward.
 */
#include "runtime/xmlNode.h"

#include <cstdlib>
#include <expat.h>
#include <limits>
#include <stdexcept>

#include "runtime/stringUtil.h"

xmlNode::xmlNode(const std::string &name, const std::string &text) : m_name(name), m_text(text) {}

// Descendants are freed from a work list rather than by recursion, so a
// hostile document nested a million levels deep cannot exhaust the stack.
xmlNode::~xmlNode() {
    std::vector<xmlNode *> pending(m_children.begin(), m_children.end());
    m_children.clear();
    while (!pending.empty()) {
        xmlNode *node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->m_children.begin(), node->m_children.end());
        // The list must be empty before the delete: the node's own destructor then finds nothing
        // to free, and the children, now in pending, are not deleted twice.
        node->m_children.clear();
        delete node;
    }
}

// The child must be a root or detached: its former parent's list is not touched here, so a node
// still listed there would be deleted by both parents.
void xmlNode::addChild(xmlNode *child) {
    child->m_parent = this;
    m_children.push_back(child);
}

xmlNode::nodeList_t::iterator xmlNode::insertChild(nodeList_t::iterator position, xmlNode *child) {
    child->m_parent = this;
    return m_children.insert(position, child);
}

// With its parent cleared the node is the root of its own tree, so a lookup with a leading "/"
// stops at it.
xmlNode::nodeList_t::iterator xmlNode::detachChild(nodeList_t::iterator position) {
    (*position)->m_parent = nullptr;
    return m_children.erase(position);
}

bool xmlNode::deleteChild(xmlNode *child) {
    for (nodeList_t::iterator i = m_children.begin(); i != m_children.end(); ++i) {
        if (*i == child) {
            // Returning at once matters: the erased iterator must not be advanced by the loop.
            deleteChild(i);
            return true;
        }
    }
    return false;
}

xmlNode::nodeList_t::iterator xmlNode::deleteChild(nodeList_t::iterator position) {
    xmlNode *child = *position;
    // Unlinked before it is destroyed, so the list never holds a dangling pointer; std::list keeps
    // the following iterator valid.
    nodeList_t::iterator next = m_children.erase(position);
    delete child;
    return next;
}

// Names are not checked for duplicates; a second entry of the same name is kept and printed, but
// the readers find the first.
void xmlNode::addAttribute(const std::string &name, const std::string &value) {
    m_attributes.push_back(attribute_t(name, value));
}

int xmlNode::intValue() const {
    return stringUtil::atoi(m_text);
}

// ---- parsing ----

void xmlNode::startElement(void *parser, const char *name, const char **attributes) {
    XML_Parser p = static_cast<XML_Parser>(parser);
    xmlNode *current = static_cast<xmlNode *>(XML_GetUserData(p));
    xmlNode *node = new xmlNode(name, "");
    if (current) {
        // Inherited before the attributes are read, so that the element's own xml:space can
        // override it.
        node->m_preserveWhitespace = current->m_preserveWhitespace;
        current->addChild(node);
    }
    // The count covers names and values alike; DTD defaults come after it.
    const int entries = XML_GetSpecifiedAttributeCount(p);
    // The array alternates names and values: two attributes give 4 entries, read at i = 0 and i =
    // 2.
    for (int i = 0; i + 1 < entries && attributes[i]; i += 2) {
        const std::string attrName(attributes[i]);
        const std::string attrValue(attributes[i + 1]);
        node->addAttribute(attrName, attrValue);
        // Any value but "preserve" switches stripping back on, even inside a preserving parent.
        if (attrName == "xml:space") node->m_preserveWhitespace = (attrValue == "preserve");
    }
    XML_SetUserData(p, node);
}

void xmlNode::endElement(void *parser, const char *) {
    XML_Parser p = static_cast<XML_Parser>(parser);
    xmlNode *current = static_cast<xmlNode *>(XML_GetUserData(p));
    if (!current) return;
    // Stripping waits for the end tag because the text arrives in pieces; stripping each piece
    // would lose spaces between them.
    if (!current->m_preserveWhitespace) current->m_text = stringUtil::stripWhitespace(current->m_text);
    // At the root's end tag the cursor stays put, which is how parse gets hold of the tree.
    if (current->m_parent) XML_SetUserData(p, current->m_parent);
}

void xmlNode::characterData(void *parser, const char *data, int length) {
    xmlNode *current = static_cast<xmlNode *>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    // Appended, since expat may deliver one run of text in several calls. Text before and after a
    // child element also ends up joined here, so where the child stood in it is not kept.
    if (current && data && length > 0) current->m_text.append(data, static_cast<size_t>(length));
}

void xmlNode::startCdata(void *parser) {
    xmlNode *current = static_cast<xmlNode *>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    // Applies to the element's whole text, not just the CDATA part, and to children that start
    // later, as startElement copies the flag.
    if (current) current->m_preserveWhitespace = true;
}

xmlNode *xmlNode::parse(const char *data, int length) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) throw std::runtime_error("XML parser error: could not create parser");
    // Makes expat pass the parser itself to the handlers, which need it to move the cursor with
    // XML_SetUserData.
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, &xmlNode::startElement, &xmlNode::endElement);
    XML_SetCharacterDataHandler(parser, &xmlNode::characterData);
    XML_SetStartCdataSectionHandler(parser, &xmlNode::startCdata);
    XML_SetUserData(parser, nullptr);

    // Null data or a negative length is parsed as an empty document, which expat reports as an
    // error.
    if (!data || length < 0) length = 0;
    const XML_Status status = XML_Parse(parser, data ? data : "", length, 1);
    xmlNode *current = static_cast<xmlNode *>(XML_GetUserData(parser));
    if (status != XML_STATUS_ERROR) {
        XML_ParserFree(parser);
        return current;
    }

    // The failure may have struck deep in the tree, so climb to the root and free everything; the
    // cursor is null when no element had started.
    if (current) {
        while (current->m_parent) current = current->m_parent;
        delete current;
    }
    // The message is put together before the parser is freed, because the error code and line
    // number are read from it.
    const std::string text = std::string("XML parser error: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                             " at line " + std::to_string(XML_GetCurrentLineNumber(parser));
    XML_ParserFree(parser);
    throw std::runtime_error(text);
}

xmlNode *xmlNode::parse(const std::string &document) {
    // expat takes an int length; a longer text must not be cut silently.
    if (document.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("XML parser error: document too large");
    return parse(document.data(), static_cast<int>(document.size()));
}

xmlNode *xmlNode::parse(const uniString::utf8 &document) {
    return parse(document.toStdString());
}

// ---- lookups ----

namespace {

// Splits the path and applies a leading "/": afterwards node is where the
// remaining components start, or null when the root's name does not match.
const xmlNode *startOfPath(const xmlNode *node, const std::string &path, std::vector<std::string> &components) {
    components = stringUtil::tokenize(path, '/');
    if (path[0] != '/') return node;
    while (node->parent()) node = node->parent();
    // A path of "/" alone has no components and means the root itself.
    if (components.empty()) return node;
    if (node->name() != components.front()) return nullptr;
    components.erase(components.begin());
    return node;
}

// Follows the first count components, which lets findNodes stop one short of the end. The result
// is null as soon as a step leads nowhere, including ".." at the root.
const xmlNode *walk(const xmlNode *node, const std::vector<std::string> &components, size_t count) {
    for (size_t i = 0; i < count && node; ++i) {
        const std::string component = stringUtil::stripWhitespace(components[i]);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            node = node->parent();
            continue;
        }
        // There is no backtracking: for "b/c", if the first b has no c but the second does,
        // nothing is found.
        const xmlNode *next = nullptr;
        for (const xmlNode *child : node->children()) {
            if (child->name() == component) {
                next = child;
                break;
            }
        }
        node = next;
    }
    return node;
}

} // namespace

xmlNode *xmlNode::findNode(const xmlNode *node, const std::string &path) {
    if (!node || path.empty()) return nullptr;
    std::vector<std::string> components;
    node = startOfPath(node, path, components);
    // The tree is handed back as the caller's own; lookups never change it.
    return const_cast<xmlNode *>(walk(node, components, components.size()));
}

xmlNode *xmlNode::findNode(const xmlNode *node, const uniString::utf8 &path) {
    return findNode(node, path.toStdString());
}

xmlNode *xmlNode::findNode(const xmlNode *node, const char *path) {
    return findNode(node, std::string(path ? path : ""));
}

xmlNode::nodeList_t xmlNode::findNodes(const xmlNode *node, const std::string &path) {
    nodeList_t result;
    if (!node || path.empty()) return result;
    std::vector<std::string> components;
    node = startOfPath(node, path, components);
    // The root is nobody's child, so "/a" on a tree rooted at a gives an empty list here, although
    // findNode returns the root.
    if (!node || components.empty()) return result;
    const std::string wanted = components.back();
    // For "b/c" this walks to b and the loop below collects its c children; with a single
    // component the count is 0 and node stays as it is.
    node = walk(node, components, components.size() - 1);
    if (!node || wanted.empty()) return result;
    for (xmlNode *child : node->m_children) {
        if (child->m_name == wanted) result.push_back(child);
    }
    return result;
}

xmlNode::nodeList_t xmlNode::findNodes(const xmlNode *node, const uniString::utf8 &path) {
    return findNodes(node, path.toStdString());
}

xmlNode::nodeList_t xmlNode::findNodes(const xmlNode *node, const char *path) {
    return findNodes(node, std::string(path ? path : ""));
}

// ---- attributes ----

namespace {

// A pointer lets callers tell a missing attribute (null) from an empty one. It points into the
// node's own list, so it holds only until the attributes change.
const std::string *findAttribute(const xmlNode *node, const std::string &name) {
    if (!node) return nullptr;
    for (const xmlNode::attribute_t &a : node->attributes()) {
        if (a.first == name) return &a.second;
    }
    return nullptr;
}

const std::string &requireAttribute(const xmlNode *node, const std::string &name) {
    const std::string *value = findAttribute(node, name);
    if (!value)
        throw std::runtime_error("attribute " + name + " in node " + (node ? node->name() : std::string()) +
                                 " not found.");
    return *value;
}

} // namespace

std::string xmlNode::attribute(const xmlNode *node, const std::string &name) {
    return requireAttribute(node, name);
}

void xmlNode::attribute(const xmlNode *node, const std::string &name, std::string &value) {
    // The lookup throws before the assignment, so value keeps its old content when the attribute
    // is missing.
    value = requireAttribute(node, name);
}

void xmlNode::attributeAsDouble(const xmlNode *node, const std::string &name, double &value) {
    // Only a missing attribute throws; text without a leading number gives 0.
    value = std::atof(requireAttribute(node, name).c_str());
}

void xmlNode::attributeAsInt(const xmlNode *node, const std::string &name, int &value) {
    value = stringUtil::atoi(requireAttribute(node, name));
}

std::string xmlNode::attributeOr(const xmlNode *node, const std::string &name, const std::string &defaultValue) {
    const std::string *value = findAttribute(node, name);
    // An attribute that is present but empty gives the empty string, not the default.
    return value ? *value : defaultValue;
}

// ---- printing ----

void xmlNode::print(std::ostream &out, const xmlNode *node, int depth) {
    if (!node) return;
    const std::string indent(depth > 0 ? static_cast<size_t>(depth) : 0, '\t');
    out << "\n" << indent << "<" << node->m_name;
    for (const attribute_t &a : node->m_attributes) out << " " << a.first << "=\"" << a.second << "\"";
    out << ">" << node->m_text;
    // Only an element with children gets its end tag on a line of its own; a leaf prints as
    // <b>x</b>.
    if (!node->m_children.empty()) {
        for (const xmlNode *child : node->m_children) print(out, child, depth + 1);
        out << "\n" << indent;
    }
    out << "</" << node->m_name << ">";
}

// print writes its newline before each element and none after, so the last line is ended here.
std::ostream &operator<<(std::ostream &out, const xmlNode &node) {
    xmlNode::print(out, &node, 0);
    return out << "\n";
}

// ---- value readers ----

uniString::utf8 xmlGetString(const xmlNode *node, const std::string &path, const uniString::utf8 &defaultValue) {
    const xmlNode *found = xmlNode::findNode(node, path);
    // An empty or null path finds no node and so gives the default too.
    return found ? found->textUtf8() : defaultValue;
}

uniString::utf8 xmlGetString(const xmlNode *node, const uniString::utf8 &path, const uniString::utf8 &defaultValue) {
    return xmlGetString(node, path.toStdString(), defaultValue);
}

uniString::utf8 xmlGetString(const xmlNode *node, const char *path, const uniString::utf8 &defaultValue) {
    return xmlGetString(node, std::string(path ? path : ""), defaultValue);
}

int xmlGetInt(const xmlNode *node, const std::string &path, int defaultValue) {
    const xmlNode *found = xmlNode::findNode(node, path);
    // The default stands in for a missing node only; a node whose text holds no number gives 0.
    return found ? found->intValue() : defaultValue;
}

int xmlGetInt(const xmlNode *node, const uniString::utf8 &path, int defaultValue) {
    return xmlGetInt(node, path.toStdString(), defaultValue);
}

int xmlGetInt(const xmlNode *node, const char *path, int defaultValue) {
    return xmlGetInt(node, std::string(path ? path : ""), defaultValue);
}
