/*
 * Finds the tags in a page's HTML that ask for one of a plug-in's MIME types. Page_FindPluginTags
 * pulls tags one at a time from a Tokenizer, which walks the text once, front to back, and hands
 * over lower-case names with decoded attributes. ResolveType then matches each candidate against
 * the MimeEntry list, the kind Page_ParseMimeDescription builds from description text. Comparisons
 * go through Page_Lower, while attributes and MIME types are handed back in their own spelling. No
 * tree is built: nesting is followed only inside an object tag that has been taken.
 */
#include "host/host_page.h"

#include <cctype>
#include <cstdlib>

namespace kivhost {
namespace {

// A start or end tag as the tokenizer reads it.
struct RawTag {
    std::string name;  // lower case, without '/'
    bool end = false;
    // Stays empty for an end tag, whose attributes are read past but not stored.
    Attributes attributes;
};

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Appends one code point as one to four bytes: the top bits go into the lead byte, six bits into
// each byte after it. 0xe9 is below 0x800, so it becomes 0xc0 | 3 and 0x80 | 0x29, the bytes c3
// a9.
void AppendUtf8(std::string &out, unsigned long code)
{
    // Zero and anything past the last code point turn into the replacement character. That covers
    // a number too big for strtoul as well, which then returns its maximum.
    if (code == 0 || code > 0x10ffff)
        code = 0xfffd;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Character references in attribute values: the named ones a page commonly
// uses and numeric ones. Anything else stays as written.
std::string DecodeEntities(const std::string &value)
{
    static const std::pair<const char *, const char *> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"},
    };
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        // A reference is short: look for its ';' a few bytes ahead only.
        size_t semi = value[i] == '&' ? value.substr(i, 12).find(';') : std::string::npos;
        if (semi != std::string::npos)
            semi += i;
        // With no ';' in reach the '&' is plain text, as between the parameters of a URL.
        if (semi == std::string::npos) {
            out += value[i];
            continue;
        }
        // In "x&amp;y" i is 1 and semi is 5, so ref is "amp"; i then jumps to 5 and the loop goes
        // on at 'y'.
        std::string ref = value.substr(i + 1, semi - i - 1);
        bool done = false;
        if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x' || ref[1] == 'X';
            const char *digits = ref.c_str() + (hex ? 2 : 1);
            char *end;
            unsigned long code = strtoul(digits, &end, hex ? 16 : 10);
            // There must be digits, and they must run right up to the ';': "#x41" gives 'A', while
            // "#x" and "#12z" stay as written.
            if (*digits && !*end) {
                AppendUtf8(out, code);
                done = true;
            }
        } else {
            for (auto &entry : named) {
                if (ref == entry.first) {
                    out += entry.second;
                    done = true;
                }
            }
        }
        // Decoded text is not decoded again, so "&amp;lt;" ends as "&lt;". For an unknown
        // reference only the '&' is copied here; its other characters follow in later rounds.
        if (done)
            i = semi;
        else
            out += value[i];
    }
    return out;
}

// Keeps a reference to the page text, not a copy, so the string must outlive the tokenizer and
// stay unchanged.
class Tokenizer {
public:
    explicit Tokenizer(const std::string &html) : html_(html) {}

    // The next tag, skipping text, comments, declarations and the content
    // of script and style elements. False at the end of the page.
    bool Next(RawTag &tag)
    {
        while (pos_ < html_.size()) {
            size_t lt = html_.find('<', pos_);
            if (lt == std::string::npos)
                break;
            // Stepping past the '<' first means that every continue below has made progress.
            pos_ = lt + 1;
            // Comments are tested before other declarations because they may contain a '>', which
            // would end a declaration too early. One that is never closed swallows the rest of the
            // page.
            if (html_.compare(lt, 4, "<!--") == 0) {
                size_t close = html_.find("-->", lt + 4);
                pos_ = close == std::string::npos ? html_.size() : close + 3;
                continue;
            }
            if (pos_ < html_.size() && (html_[pos_] == '!' || html_[pos_] == '?')) {
                size_t close = html_.find('>', pos_);
                pos_ = close == std::string::npos ? html_.size() : close + 1;
                continue;
            }
            // The caller passes the same RawTag each time, so the previous tag's name and
            // attributes must go.
            tag = RawTag();
            if (pos_ < html_.size() && html_[pos_] == '/') {
                tag.end = true;
                pos_++;
            }
            if (pos_ >= html_.size() || !isalpha(static_cast<unsigned char>(html_[pos_])))
                continue;  // a '<' in text
            while (pos_ < html_.size() && !IsSpace(html_[pos_]) && html_[pos_] != '>' && html_[pos_] != '/')
                tag.name += static_cast<char>(tolower(static_cast<unsigned char>(html_[pos_++])));
            ReadAttributes(tag);
            if (!tag.end && (tag.name == "script" || tag.name == "style"))
                SkipRawText(tag.name);
            return true;
        }
        pos_ = html_.size();
        return false;
    }

private:
    // Reads up to and past the closing '>', or to the end of the page. Each round consumes at
    // least one character, so the loop ends on malformed input too. An attribute without '=' is
    // stored with an empty value.
    void ReadAttributes(RawTag &tag)
    {
        for (;;) {
            while (pos_ < html_.size() && (IsSpace(html_[pos_]) || html_[pos_] == '/'))
                pos_++;
            if (pos_ >= html_.size())
                return;
            if (html_[pos_] == '>') {
                pos_++;
                return;
            }
            std::string name;
            while (pos_ < html_.size() && !IsSpace(html_[pos_]) && html_[pos_] != '>' && html_[pos_] != '=' &&
                   !(html_[pos_] == '/' && name.size()))
                name += html_[pos_++];
            while (pos_ < html_.size() && IsSpace(html_[pos_]))
                pos_++;
            std::string value;
            if (pos_ < html_.size() && html_[pos_] == '=') {
                pos_++;
                while (pos_ < html_.size() && IsSpace(html_[pos_]))
                    pos_++;
                if (pos_ < html_.size() && (html_[pos_] == '"' || html_[pos_] == '\'')) {
                    char quote = html_[pos_++];
                    // A quoted value may contain spaces and '>'. If the quote is never closed, the
                    // value is the rest of the page.
                    size_t close = html_.find(quote, pos_);
                    if (close == std::string::npos)
                        close = html_.size();
                    value = html_.substr(pos_, close - pos_);
                    pos_ = close < html_.size() ? close + 1 : close;
                } else {
                    // A '/' does not end an unquoted value, since URLs are full of them.
                    while (pos_ < html_.size() && !IsSpace(html_[pos_]) && html_[pos_] != '>')
                        value += html_[pos_++];
                }
            }
            // The name is empty when a stray '=' comes first; its value was read only to get past
            // it.
            if (!tag.end && !name.empty())
                tag.attributes.emplace_back(name, DecodeEntities(value));
        }
    }

    // Leaves the position on the '<' of the matching end tag, so the following Next returns that
    // tag as usual. The name must be lower case, because only the page's side is lowered. Without
    // an end tag the rest of the page counts as content.
    void SkipRawText(const std::string &name)
    {
        for (size_t at = pos_; (at = html_.find("</", at)) != std::string::npos; at += 2) {
            if (Page_Lower(html_.substr(at + 2, name.size())) == name) {
                pos_ = at;
                return;
            }
        }
        pos_ = html_.size();
    }

    const std::string &html_;
    size_t pos_ = 0;
};

// The name must be given in lower case. The result points into the list, so it holds only while
// the list is unchanged; null means absent, which differs from present but empty.
const std::string *FindAttribute(const Attributes &attributes, const char *name)
{
    for (auto &attr : attributes)
        if (Page_Lower(attr.first) == name)
            return &attr.second;  // the first of repeated attributes counts
    return nullptr;
}

// The query and fragment are cut first, so a dot in them does not count: "a/clip.KIV?v=1.2" gives
// "kiv". A dot before the last slash belongs to a directory, so "v1.2/clip" gives an empty string.
std::string Extension(const std::string &url)
{
    size_t end = url.find_first_of("?#");
    std::string path = url.substr(0, end);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return Page_Lower(path.substr(dot + 1));
}

// The MIME type a tag asks for: its type attribute when one of ours, else the
// type whose extension the source has; empty when the tag is not ours.
std::string ResolveType(const Attributes &attributes, const char *sourceattr, const std::vector<MimeEntry> &mimes)
{
    const std::string *type = FindAttribute(attributes, "type");
    // A type that is given settles the matter: if no entry matches it, the source's extension is
    // not tried.
    if (type && !type->empty()) {
        std::string wanted = Page_Lower(*type);
        // Drops parameters, so "a/b;version=2" is compared as "a/b".
        size_t semi = wanted.find(';');
        if (semi != std::string::npos)
            wanted.resize(semi);
        for (auto &mime : mimes)
            if (Page_Lower(mime.type) == wanted)
                return mime.type;
        return std::string();
    }
    const std::string *source = FindAttribute(attributes, sourceattr);
    if (!source)
        return std::string();
    std::string ext = Extension(*source);
    for (auto &mime : mimes)
        for (auto &known : mime.extensions)
            if (!ext.empty() && Page_Lower(known) == ext)
                return mime.type;
    return std::string();
}

}  // namespace

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string Page_Lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits at ';' into items, then each item at its first two ':'. "a/b:x,y:Some text;c/d:z" gives
// a/b with extensions x and y and a description, and c/d with z and no description. Further colons
// stay in the description.
std::vector<MimeEntry> Page_ParseMimeDescription(const std::string &description)
{
    std::vector<MimeEntry> entries;
    size_t start = 0;
    while (start <= description.size()) {
        size_t end = description.find(';', start);
        if (end == std::string::npos)
            end = description.size();
        std::string item = description.substr(start, end - start);
        size_t c1 = item.find(':');
        MimeEntry entry;
        entry.type = item.substr(0, c1);
        if (c1 != std::string::npos) {
            size_t c2 = item.find(':', c1 + 1);
            std::string exts = item.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
            if (c2 != std::string::npos)
                entry.description = item.substr(c2 + 1);
            size_t e = 0;
            while (e <= exts.size()) {
                size_t comma = exts.find(',', e);
                if (comma == std::string::npos)
                    comma = exts.size();
                // Skips empty extensions, as in "x,,y" or an item with nothing between its colons.
                if (comma > e)
                    entry.extensions.push_back(exts.substr(e, comma - e));
                e = comma + 1;
            }
        }
        // Also drops the empty item that a trailing ';' or an empty description text produces.
        if (!entry.type.empty())
            entries.push_back(entry);
        start = end + 1;
    }
    return entries;
}

std::vector<PageTag> Page_FindPluginTags(const std::string &html, const std::vector<MimeEntry> &mimes)
{
    std::vector<PageTag> tags;
    Tokenizer tokenizer(html);
    RawTag raw;
    // Points into the tags vector. That holds because nothing is pushed while it is set: the loop
    // body ends early until the object closes.
    PageTag *object = nullptr;  // the <object> whose params are being read
    int depth = 0;              // nesting of <object> inside it
    while (tokenizer.Next(raw)) {
        if (object) {
            // The object's own end tag takes the depth to -1. With one object nested inside, the
            // depth runs 0, 1, 0, -1, and params are taken only at 0, so the inner object's params
            // are left out.
            if (raw.name == "object")
                depth += raw.end ? -1 : 1;
            if (depth < 0) {
                object = nullptr;
                depth = 0;
            } else if (depth == 0 && !raw.end && raw.name == "param") {
                const std::string *name = FindAttribute(raw.attributes, "name");
                const std::string *value = FindAttribute(raw.attributes, "value");
                // A param without a name is dropped; one without a value is kept with an empty
                // string.
                if (name)
                    object->params.emplace_back(*name, value ? *value : std::string());
            }
            continue;
        }
        if (raw.end || (raw.name != "embed" && raw.name != "object"))
            continue;
        const char *sourceattr = raw.name == "embed" ? "src" : "data";
        std::string type = ResolveType(raw.attributes, sourceattr, mimes);
        if (type.empty())
            continue;  // not ours: an object's content is then its fallback and is read on
        PageTag tag;
        tag.tag = raw.name;
        tag.mimetype = type;
        const std::string *source = FindAttribute(raw.attributes, sourceattr);
        if (source)
            tag.source = *source;
        tag.attributes = raw.attributes;
        tags.push_back(tag);
        // An embed has no content to follow, so only an object switches the loop to reading
        // params.
        if (raw.name == "object")
            object = &tags.back();
    }
    return tags;
}

}  // namespace kivhost
