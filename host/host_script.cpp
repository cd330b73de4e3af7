// Page script as a small command language, one command per line and one
// result line per command:
//
//   get I NAME                 value of a property: "int32 N", "double D",
//                              "string \"TEXT\"", "bool B", "void", "null",
//                              "object", or "false" when not answered
//   set I NAME KIND [VALUE]    KIND string, int, double, bool, null, void,
//                              object (the instance's own object) or function
//                              (VALUE names a global function); "true"/"false"
//   has I NAME                 "true"/"false"
//   wait I NAME VALUE [SECS]   until the property reads VALUE: "ok"/"timeout"
//   click I [BUTTON [X Y]]     a button press and release in the window
//   resize I W H               resizes the instance's top-level window
//   destroy I                  NPP_Destroy: "NPERR N"
//   create I                   NPP_New again for a destroyed instance: "NPERR N"
//   window I                   "0xID WxH": the window showing the instance and
//                              the element's size, or "none"
//   snapshot I FILE            the element's pixels as PNG (or PPM by name)
//   element I                  "X Y WxH": the element's place in the window
//   scroll I DY                (qtwebkit mode) the page scrolled DY pixels down
//   function NAME [throw] [COMMAND...]
//                              defines the global function NAME (found through
//                              the window object): each call is recorded, then
//                              runs COMMAND if given; "throw" makes it fail
//   calls NAME                 the calls recorded so far, oldest first, each as
//                              its arguments in get's form: "(A, B) (C)"
//   waitcalls NAME N [SECS]    until NAME has been called N times: "ok"/"timeout"
//   sleep SECS, echo TEXT, instances, quit
//
// I is the instance's number in document order, or its id or name. NAME is
// a word or a quoted text ("" is the empty name); #N is the integer
// identifier N. Quoted texts take \" \\ \n \t \0 and \xNN.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/host.h"
#include "host/host_runtime.h"

namespace kivhost {
namespace {

struct Token {
    std::string text;
    bool quoted = false;
};

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Tokenize(const std::string &line, std::vector<Token> &tokens, std::string &error)
{
    size_t i = 0;
    while (i < line.size()) {
        if (isspace(static_cast<unsigned char>(line[i]))) {
            i++;
            continue;
        }
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            i++;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\' || i >= line.size()) {
                    token.text += c;
                    continue;
                }
                char e = line[i++];
                switch (e) {
                case 'n': token.text += '\n'; break;
                case 't': token.text += '\t'; break;
                case '0': token.text += '\0'; break;
                case 'x':
                    if (i + 1 < line.size() && HexValue(line[i]) >= 0 && HexValue(line[i + 1]) >= 0) {
                        token.text += static_cast<char>(HexValue(line[i]) * 16 + HexValue(line[i + 1]));
                        i += 2;
                    } else {
                        token.text += 'x';
                    }
                    break;
                default: token.text += e; break;
                }
            }
            if (!closed) {
                error = "unterminated quote";
                return false;
            }
        } else {
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                token.text += line[i++];
        }
        tokens.push_back(token);
    }
    return true;
}

std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string FormatDouble(double value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%.15g", value);
    return buf;
}

// The value as the wait command compares it, and as get prints it.
std::string PlainValue(const NPVariant &v)
{
    switch (v.type) {
    case NPVariantType_Bool: return v.value.boolValue ? "true" : "false";
    case NPVariantType_Int32: return std::to_string(v.value.intValue);
    case NPVariantType_Double: return FormatDouble(v.value.doubleValue);
    case NPVariantType_String:
        return std::string(v.value.stringValue.UTF8Characters ? v.value.stringValue.UTF8Characters : "",
                           v.value.stringValue.UTF8Length);
    case NPVariantType_Null: return "null";
    case NPVariantType_Object:
        if (const char *fn = Runtime_FunctionName(v.value.objectValue))
            return std::string("function ") + fn;
        return "object";
    default: return "void";
    }
}

std::string DescribeValue(const NPVariant &v)
{
    switch (v.type) {
    case NPVariantType_Bool: return "bool " + PlainValue(v);
    case NPVariantType_Int32: return "int32 " + PlainValue(v);
    case NPVariantType_Double: return "double " + PlainValue(v);
    case NPVariantType_String: return "string " + Quote(PlainValue(v));
    default: return PlainValue(v);
    }
}

HostInstance *FindInstance(const Token &ref)
{
    char *end;
    long index = strtol(ref.text.c_str(), &end, 10);
    if (!ref.text.empty() && !*end && index >= 0 && static_cast<size_t>(index) < host.instances.size())
        return host.instances[static_cast<size_t>(index)].get();
    for (auto &inst : host.instances)
        for (auto &attr : inst->tag.attributes)
            if ((Page_Lower(attr.first) == "id" || Page_Lower(attr.first) == "name") && attr.second == ref.text)
                return inst.get();
    return nullptr;
}

NPIdentifier Identifier(const Token &name)
{
    if (!name.quoted && name.text.size() > 1 && name.text[0] == '#') {
        char *end;
        long id = strtol(name.text.c_str() + 1, &end, 10);
        if (!*end)
            return Runtime_IntIdentifier(static_cast<int32_t>(id));
    }
    return Runtime_StringIdentifier(name.text.c_str());
}

// What page script holds of the instance: asked for once, kept after the
// instance has gone (it is invalidated then).
NPObject *ScriptObject(HostInstance *inst, std::string &error)
{
    if (!inst->scriptobject && inst->created && !inst->destroyed && host.pfuncs.getvalue) {
        NPObject *obj = nullptr;
        NPError err = host.pfuncs.getvalue(&inst->npp, NPPVpluginScriptableNPObject, &obj);
        if (err == NPERR_NO_ERROR && obj)
            inst->scriptobject = obj;
    }
    if (!inst->scriptobject)
        error = "error: no scriptable object";
    return inst->scriptobject;
}

bool GetProperty(HostInstance *inst, NPObject *obj, NPIdentifier id, NPVariant &result)
{
    result.type = NPVariantType_Void;
    return host.bfuncs.getproperty(&inst->npp, obj, id, &result);
}

std::string CmdGet(HostInstance *inst, NPObject *obj, const Token &name)
{
    NPVariant result;
    if (!GetProperty(inst, obj, Identifier(name), result))
        return "false";
    std::string text = DescribeValue(result);
    host.bfuncs.releasevariantvalue(&result);
    return text;
}

std::string CmdSet(HostInstance *inst, NPObject *obj, const std::vector<Token> &t)
{
    const std::string &kind = t[3].text;
    NPVariant value = {};
    // A string's bytes are followed by more bytes, not by a terminator, so
    // that a reader that ignores UTF8Length is caught.
    std::string buffer;
    if (kind == "string") {
        if (t.size() < 5)
            return "error: set I NAME string VALUE";
        buffer = t[4].text + "\x7f<past the end>";
        value.type = NPVariantType_String;
        value.value.stringValue.UTF8Characters = buffer.data();
        value.value.stringValue.UTF8Length = static_cast<uint32_t>(t[4].text.size());
    } else if (kind == "int" || kind == "double") {
        if (t.size() < 5)
            return "error: set I NAME " + kind + " VALUE";
        char *end;
        errno = 0;
        if (kind == "int") {
            long v = strtol(t[4].text.c_str(), &end, 0);
            if (*end || errno || v < INT32_MIN || v > INT32_MAX)
                return "error: not a 32-bit integer";
            value.type = NPVariantType_Int32;
            value.value.intValue = static_cast<int32_t>(v);
        } else {
            double v = strtod(t[4].text.c_str(), &end);
            if (*end || t[4].text.empty())
                return "error: not a number";
            value.type = NPVariantType_Double;
            value.value.doubleValue = v;
        }
    } else if (kind == "bool") {
        if (t.size() < 5 || (t[4].text != "true" && t[4].text != "false"))
            return "error: set I NAME bool true|false";
        value.type = NPVariantType_Bool;
        value.value.boolValue = t[4].text == "true";
    } else if (kind == "null") {
        value.type = NPVariantType_Null;
    } else if (kind == "void") {
        value.type = NPVariantType_Void;
    } else if (kind == "object") {
        value.type = NPVariantType_Object;
        value.value.objectValue = obj;
    } else if (kind == "function") {
        if (t.size() < 5)
            return "error: set I NAME function FUNCTION";
        NPObject *window = Runtime_WindowObject();
        NPVariant fn = {};
        bool found = host.bfuncs.getproperty(&inst->npp, window, Identifier(t[4]), &fn) &&
                     fn.type == NPVariantType_Object;
        host.bfuncs.releaseobject(window);
        if (!found)
            return "error: no function " + t[4].text;
        bool answer = host.bfuncs.setproperty(&inst->npp, obj, Identifier(t[2]), &fn);
        host.bfuncs.releasevariantvalue(&fn);
        return answer ? "true" : "false";
    } else {
        return "error: unknown kind " + kind;
    }
    return host.bfuncs.setproperty(&inst->npp, obj, Identifier(t[2]), &value) ? "true" : "false";
}

std::string CmdWait(HostInstance *inst, NPObject *obj, const std::vector<Token> &t)
{
    double seconds = t.size() > 4 ? atof(t[4].text.c_str()) : 10.0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    NPIdentifier id = Identifier(t[2]);
    for (;;) {
        NPVariant result;
        if (GetProperty(inst, obj, id, result)) {
            bool match = PlainValue(result) == t[3].text;
            host.bfuncs.releasevariantvalue(&result);
            if (match)
                return "ok";
        }
        if (std::chrono::steady_clock::now() >= deadline || host.quit)
            return "timeout";
        Window_Pump(50, -1);
    }
}

// The calls of each function defined by page script, as "(A, B)".
std::map<std::string, std::vector<std::string>> functioncalls;

std::string CmdFunction(const std::vector<Token> &t)
{
    if (t.size() < 2)
        return "error: function NAME [throw] [COMMAND...]";
    std::string name = t[1].text;
    size_t at = 2;
    bool fails = t.size() > at && !t[at].quoted && t[at].text == "throw";
    if (fails)
        at++;
    std::string command;
    for (; at < t.size(); at++)
        command += (command.empty() ? "" : " ") + (t[at].quoted ? Quote(t[at].text) : t[at].text);
    functioncalls[name];
    Runtime_DefineFunction(name, [name, fails, command](const NPVariant *args, uint32_t count) {
        std::string call = "(";
        for (uint32_t i = 0; i < count; i++)
            call += (i ? ", " : "") + DescribeValue(args[i]);
        functioncalls[name].push_back(call + ")");
        if (!command.empty())
            Script_Execute(command);
        if (fails && host.bfuncs.setexception)
            host.bfuncs.setexception(nullptr, (name + " threw").c_str());
        return !fails;
    });
    return "ok";
}

std::string CmdCalls(const std::string &name)
{
    auto found = functioncalls.find(name);
    if (found == functioncalls.end())
        return "error: no function " + name;
    std::string out;
    for (const std::string &call : found->second)
        out += (out.empty() ? "" : " ") + call;
    return out.empty() ? "none" : out;
}

std::string CmdWaitCalls(const std::vector<Token> &t)
{
    size_t count = static_cast<size_t>(atol(t[2].text.c_str()));
    double seconds = t.size() > 3 ? atof(t[3].text.c_str()) : 10.0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        auto found = functioncalls.find(t[1].text);
        if (found == functioncalls.end())
            return "error: no function " + t[1].text;
        if (found->second.size() >= count)
            return "ok";
        if (std::chrono::steady_clock::now() >= deadline || host.quit)
            return "timeout";
        Window_Pump(50, -1);
    }
}

}  // namespace

std::string Script_Execute(const std::string &line)
{
    std::vector<Token> t;
    std::string error;
    if (!Tokenize(line, t, error))
        return "error: " + error;
    if (t.empty() || t[0].text[0] == '#')
        return std::string();  // blank lines and comments give no result
    const std::string &cmd = t[0].text;

    if (cmd == "quit") {
        host.quit = true;
        return "bye";
    }
    if (cmd == "echo") {
        std::string out;
        for (size_t i = 1; i < t.size(); i++)
            out += (i > 1 ? " " : "") + t[i].text;
        return out;
    }
    if (cmd == "sleep") {
        double seconds = t.size() > 1 ? atof(t[1].text.c_str()) : 0;
        Window_Pump(static_cast<int>(std::min(seconds, 600.0) * 1000), -1);
        return "ok";
    }
    if (cmd == "instances")
        return std::to_string(host.instances.size());
    if (cmd == "function")
        return CmdFunction(t);
    if (cmd == "calls")
        return t.size() < 2 ? "error: calls NAME" : CmdCalls(t[1].text);
    if (cmd == "waitcalls")
        return t.size() < 3 ? "error: waitcalls NAME N [SECS]" : CmdWaitCalls(t);

    static const std::pair<const char *, size_t> arity[] = {
        {"get", 3}, {"set", 4}, {"has", 3}, {"wait", 4}, {"click", 2}, {"resize", 4},
        {"destroy", 2}, {"create", 2}, {"window", 2}, {"snapshot", 3}, {"element", 2}, {"scroll", 3},
    };
    size_t needed = 0;
    for (auto &entry : arity)
        if (cmd == entry.first)
            needed = entry.second;
    if (!needed)
        return "error: unknown command " + cmd;
    if (t.size() < needed)
        return "error: too few arguments for " + cmd;
    HostInstance *inst = FindInstance(t[1]);
    if (!inst)
        return "error: no instance " + t[1].text;

    if (cmd == "destroy") {
        NPError err = Host_DestroyInstance(inst);
        Window_Destroy(inst);
        return "NPERR " + std::to_string(err);
    }
    if (cmd == "create")
        return "NPERR " + std::to_string(Host_CreateInstance(inst));
    if (cmd == "window") {
        if (!inst->window)
            return "none";
        char buf[64];
        snprintf(buf, sizeof(buf), "0x%lx %ux%u", Window_Shown(inst), inst->width, inst->height);
        return buf;
    }
    if (cmd == "element") {
        int ex = 0, ey = 0;
        Window_ElementRect(inst, &ex, &ey);
        char buf[64];
        snprintf(buf, sizeof(buf), "%d %d %ux%u", ex, ey, inst->width, inst->height);
        return buf;
    }
    if (cmd == "scroll")
        return Window_Scroll(inst, atoi(t[2].text.c_str())) ? "ok" : "error: not scrolled";
    if (cmd == "click") {
        int button = t.size() > 2 ? atoi(t[2].text.c_str()) : 1;
        int px = t.size() > 4 ? atoi(t[3].text.c_str()) : static_cast<int>(inst->width / 2);
        int py = t.size() > 4 ? atoi(t[4].text.c_str()) : static_cast<int>(inst->height / 2);
        if (button < 1 || button > 5)
            return "error: button 1 to 5";
        return Window_Click(inst, button, px, py) ? "ok" : "error: no window";
    }
    if (cmd == "resize") {
        long w = atol(t[2].text.c_str()), h = atol(t[3].text.c_str());
        if (w <= 0 || h <= 0)
            return "error: bad size";
        return Window_Resize(inst, static_cast<unsigned>(w), static_cast<unsigned>(h)) ? "ok" : "error: not resized";
    }
    if (cmd == "snapshot") {
        if (!Window_Snapshot(inst, t[2].text, error))
            return "error: " + error;
        return "ok " + std::to_string(inst->width) + "x" + std::to_string(inst->height);
    }

    NPObject *obj = ScriptObject(inst, error);
    if (!obj)
        return error;
    if (cmd == "get")
        return CmdGet(inst, obj, t[2]);
    if (cmd == "has")
        return host.bfuncs.hasproperty(&inst->npp, obj, Identifier(t[2])) ? "true" : "false";
    if (cmd == "set")
        return CmdSet(inst, obj, t);
    return CmdWait(inst, obj, t);
}

}  // namespace kivhost
