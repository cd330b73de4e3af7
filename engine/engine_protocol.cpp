/*
 * Turns a line of text into a Command: the line ending is stripped, the rest is split into words,
 * and the lower-cased first word selects how the others are read. Problems travel in the command's
 * kind and error text, so the caller has no separate failure path. Nothing is remembered between
 * calls; the one static table is constant. Eng_Printable works in the other direction and cleans
 * text before it is shown.
 */
#include "engine/engine_protocol.h"

#include <algorithm>
#include <charconv>

namespace kiveng {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    // Only ASCII letters change, so the result does not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string Cut(std::string text)
{
    if (text.size() > kMaxValueLength)
        text.resize(kMaxValueLength);
    return text;
}

bool ParseInt(const std::string &text, int *out)
{
    const char *begin = text.data();
    const char *end = begin + text.size();
    // from_chars reports empty text and overflow through ec, and the end check refuses leftovers
    // such as "12px". Negative numbers pass.
    auto [ptr, ec] = std::from_chars(begin, end, *out);
    return ec == std::errc() && ptr == end;
}

Command ParseRecenter(const std::vector<std::string> &words)
{
    Command cmd;
    cmd.word = "vid_recenter";
    // Malformed until every argument has parsed, so the early returns only need to set the error.
    cmd.kind = CommandKind::Malformed;
    // The command word is counted too: five arguments make six words.
    if (words.size() != 6) {
        cmd.error = "vid_recenter needs x, y, width, height and a window handle";
        return cmd;
    }
    WindowGeometry &g = cmd.geometry;
    if (!ParseInt(words[1], &g.x) || !ParseInt(words[2], &g.y) || !ParseInt(words[3], &g.width) ||
        !ParseInt(words[4], &g.height)) {
        cmd.error = "vid_recenter has a position or size that is not a number";
        return cmd;
    }
    if (!Eng_ParseHandle(words[5], &g.handle)) {
        cmd.error = "vid_recenter has an unreadable window handle";
        return cmd;
    }
    cmd.kind = CommandKind::Recenter;
    return cmd;
}

}  // namespace

std::vector<std::string> Eng_Tokenize(std::string_view line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i]))
            i++;
        if (i >= line.size())
            break;
        std::string word;
        // A quote also ends a plain word, so a"b c" gives the two words a and b c. An empty pair
        // of quotes gives an empty word, not no word.
        if (line[i] == '"') {
            i++;
            while (i < line.size() && line[i] != '"')
                word += line[i++];
            if (i < line.size())
                i++;  // the closing quote
        } else {
            while (i < line.size() && !IsBlank(line[i]) && line[i] != '"')
                word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

bool Eng_ParseHandle(std::string_view text, std::uint64_t *handle)
{
    if (text == "(nil)" || text == "0") {
        *handle = 0;
        return true;
    }
    // The shortest hex form has three characters, such as "0x1"; a bare "0x" is refused.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    std::string_view digits = text.substr(2);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // A value over 64 bits fails here as well, and *handle is left untouched on failure.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return false;
    *handle = value;
    return true;
}

const std::vector<std::string_view> &Eng_VariableNames()
{
    static const std::vector<std::string_view> names = {
        "name", "skin", "team", "topcolor", "bottomcolor", "password", "cl_download_mapsrc", "vid_fullscreen",
    };
    return names;
}

bool Eng_IsVariable(std::string_view word)
{
    const auto &names = Eng_VariableNames();
    return std::find(names.begin(), names.end(), word) != names.end();
}

Command Eng_ParseCommand(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);

    std::vector<std::string> words = Eng_Tokenize(line);
    Command cmd;
    if (words.empty())
        return cmd;

    cmd.word = Lower(words[0]);
    if (cmd.word == "vid_recenter")
        return ParseRecenter(words);

    if (cmd.word == "quit") {
        cmd.kind = CommandKind::Quit;
        return cmd;
    }

    if (cmd.word == "connect" || cmd.word == "map" || cmd.word == "qtvplay") {
        // connect "" has two words but is still refused, while a variable may be set to "".
        if (words.size() < 2 || words[1].empty()) {
            cmd.kind = CommandKind::Malformed;
            cmd.error = cmd.word + " needs an argument";
            return cmd;
        }
        cmd.kind = cmd.word == "connect" ? CommandKind::Connect
                   : cmd.word == "map"   ? CommandKind::Map
                                         : CommandKind::QtvPlay;
        cmd.value = Cut(words[1]);
        return cmd;
    }

    if (Eng_IsVariable(cmd.word)) {
        // The word count decides: name alone asks, name "" sets an empty value.
        if (words.size() < 2) {
            cmd.kind = CommandKind::QueryVar;
        } else {
            cmd.kind = CommandKind::SetVar;
            cmd.value = Cut(words[1]);
        }
        return cmd;
    }

    cmd.kind = CommandKind::Unknown;
    return cmd;
}

std::string Eng_Printable(std::string_view text, std::size_t limit)
{
    std::string out(text.substr(0, std::min(limit, text.size())));
    for (char &c : out) {
        // Where char is signed, bytes from 0x80 up would compare below 32 and turn into '?'.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127)
            c = '?';
    }
    return out;
}

}  // namespace kiveng
