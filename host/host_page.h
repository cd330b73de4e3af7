// Reading a page for the tags that embed a plug-in: <embed> and <object> with
// its <param> children, their attributes in document order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kivhost {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct PageTag {
    std::string tag;        // "embed" or "object", lower case
    std::string mimetype;   // resolved from type=, or from the source's extension
    std::string source;     // src= of an embed, data= of an object; may be empty
    Attributes attributes;  // the tag's attributes as written, in order
    Attributes params;      // <param name value> of an object, in order
};

// One MIME type a plug-in claims, from its description text
// "type:extensions:description;...".
struct MimeEntry {
    std::string type;
    std::vector<std::string> extensions;
    std::string description;
};

std::vector<MimeEntry> Page_ParseMimeDescription(const std::string &description);

// The plug-in tags of a page whose type is one of the given MIME types. The
// content of an <object> that is taken is its fallback and is skipped.
std::vector<PageTag> Page_FindPluginTags(const std::string &html, const std::vector<MimeEntry> &mimes);

// Lower-cases ASCII letters.
std::string Page_Lower(std::string text);

}  // namespace kivhost
