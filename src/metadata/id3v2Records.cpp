/*
 * Fills typed records from the text list of a frame and renders them as XML. Input is positional:
 * the place of a text in the list decides which field receives it, and a field whose text is
 * missing keeps its former value, so refilling a used record can mix old and new data. Rendering
 * goes through the two render helpers, which escape the values but insert tags and attribute names
 * as given.
 */
#include "metadata/id3v2Records.h"

#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"

namespace {

// Copies list items into the fields in order, as far as the list reaches.
void fillInOrder(const ID3V2::stringList_t &list, std::initializer_list<uniString::utf8 *> fields)
{
    // With two texts and four fields, the first two fields are set and the loop stops at the third
    // with i = 2, before list[2] could be read out of range.
    size_t i = 0;
    for (uniString::utf8 *field : fields) {
        if (i >= list.size())
            break;
        *field = list[i++];
    }
}

} // namespace

namespace ID3V2 {

namespace render {

// The leading space lets results be chained and put straight after the tag name, with no separator
// added by the caller.
uniString::utf8 attribute(const char *name, const uniString::utf8 &value)
{
    if (value.empty())
        return uniString::utf8();
    return uniString::utf8(" ") + name + "=\"" + uniString::escapeXML(value) + "\"";
}

// attributes must come ready from attribute(), since it is inserted as it stands. text must be
// raw, because escaping it beforehand would escape it twice.
uniString::utf8 element(const uniString::utf8 &tag, const uniString::utf8 &attributes, const uniString::utf8 &text)
{
    return uniString::utf8("<") + tag + attributes + ">" + uniString::escapeXML(text) + "</" + tag + ">";
}

} // namespace render

void text_t::fromStringList(const stringList_t &list)
{
    if (!list.empty())
        text = list[0];
}

uniString::utf8 text_t::toXml(const uniString::utf8 &tag) const
{
    return render::element(tag, uniString::utf8(), text);
}

// Gives one element per text, all with the same tag and back to back, so two texts yield two
// sibling elements and an empty list yields nothing.
uniString::utf8 textList_t::toXml(const uniString::utf8 &tag) const
{
    uniString::utf8 out;
    for (const uniString::utf8 &t : texts)
        out += render::element(tag, uniString::utf8(), t);
    return out;
}

uniString::utf8 textList_t::principal() const
{
    return texts.empty() ? uniString::utf8() : texts[0];
}

void userText_t::fromStringList(const stringList_t &list)
{
    fillInOrder(list, {&description, &text});
}

uniString::utf8 userText_t::toXml(const uniString::utf8 &tag) const
{
    return render::element(tag, render::attribute("id", description), text);
}

void numberTotal_t::fromStringList(const stringList_t &list)
{
    if (list.empty())
        return;
    // "3/12" sets number to "3" and total to "12"; a third piece would be ignored. With a single
    // piece, total is not touched.
    const std::vector<uniString::utf8> pieces = stringUtil::tokenize(list[0], '/');
    if (!pieces.empty())
        number = pieces[0];
    if (pieces.size() > 1)
        total = pieces[1];
}

uniString::utf8 numberTotal_t::toXml(const uniString::utf8 &tag) const
{
    return render::element(tag, render::attribute("total", total), number);
}

void comment_t::fromStringList(const stringList_t &list)
{
    // All or nothing, unlike fillInOrder: a list of two would otherwise pair a new language and
    // description with an old text.
    if (list.size() < 3)
        return;
    language = list[0];
    description = list[1];
    text = list[2];
}

uniString::utf8 comment_t::toXml(const uniString::utf8 &tag) const
{
    return render::element(tag, render::attribute("language", language) + render::attribute("id", description),
                           text);
}

void picture_t::fromStringList(const stringList_t &list)
{
    // The list order differs from the attribute order in toXml, where description, written as id,
    // comes before type. Reordering one does not call for reordering the other.
    fillInOrder(list, {&mime, &type, &description, &data});
}

uniString::utf8 picture_t::toXml(const uniString::utf8 &tag) const
{
    return render::element(tag,
                           render::attribute("mime", mime) + render::attribute("id", description) +
                               render::attribute("type", type),
                           data);
}

void object_t::fromStringList(const stringList_t &list)
{
    fillInOrder(list, {&mime, &filename, &description, &data});
}

uniString::utf8 object_t::toXml(const uniString::utf8 &tag) const
{
    return render::element(tag,
                           render::attribute("mime", mime) + render::attribute("id", description) +
                               render::attribute("filename", filename),
                           data);
}

void popularimeter_t::fromStringList(const stringList_t &list)
{
    fillInOrder(list, {&email, &rating, &counter});
}

uniString::utf8 popularimeter_t::toXml(const uniString::utf8 &tag) const
{
    // Once any of the three is set, all three children are written, empty ones as an element
    // without text.
    if (email.empty() && rating.empty() && counter.empty())
        return uniString::utf8();
    const uniString::utf8 none;
    // The outer element is assembled by hand because render::element would escape the markup of
    // the children.
    return uniString::utf8("<") + tag + ">" + render::element("email", none, email) +
           render::element("rating", none, rating) + render::element("counter", none, counter) + "</" + tag + ">";
}

void ownerData_t::fromStringList(const stringList_t &list)
{
    if (list.empty())
        return;
    id = list[0];
    if (list.size() > 1)
        value = list[1];
}

uniString::utf8 ownerData_t::toXml(const uniString::utf8 &tag) const
{
    // Only a record with both parts empty vanishes; a value without an id still renders, just
    // without the attribute.
    if (id.empty() && value.empty())
        return uniString::utf8();
    return render::element(tag, render::attribute("id", id), value);
}

} // namespace ID3V2
