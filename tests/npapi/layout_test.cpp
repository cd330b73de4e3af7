// Our NPAPI declarations against the layout browsers use on x86-64 Linux: a
// field out of place would make a real browser call the wrong entry.
#include <gtest/gtest.h>

#include <cstddef>

#include "npapi/np_funcs.h"

namespace {

// Compares the compiler's view of the NPAPI declarations with literal numbers, so a changed header
// fails here before a plug-in table is handed to a browser. Sizes and enumerators are tested
// directly. Field offsets go through AT, which fills one Offset row per field for a loop to
// compare. The tests share no state and need no X server or browser.
struct Offset {
    const char *field;
    size_t actual;
    size_t expected;
};

// A macro because offsetof needs the member's name itself and # turns the same name into the
// failure label: AT(NPWindow, x, 8) becomes {"NPWindow.x", offsetof(NPWindow, x), 8}.
#define AT(type, field, expected) Offset{#type "." #field, offsetof(type, field), expected}

TEST(NpapiLayoutTest, RecordSizes)
{
    // Each inner pair is the actual size, then the expected one. Totals include padding: NPClass
    // is a 4-byte version padded to 8, then 12 pointers, so 8 + 12 * 8 = 104.
    const std::pair<const char *, std::pair<size_t, size_t>> sizes[] = {
        {"NPP_t", {sizeof(NPP_t), 16}},
        {"NPStream", {sizeof(NPStream), 48}},
        {"NPSavedData", {sizeof(NPSavedData), 16}},
        {"NPRect", {sizeof(NPRect), 8}},
        {"NPWindow", {sizeof(NPWindow), 48}},
        {"NPSetWindowCallbackStruct", {sizeof(NPSetWindowCallbackStruct), 40}},
        {"NPString", {sizeof(NPString), 16}},
        {"NPVariant", {sizeof(NPVariant), 24}},
        {"NPObject", {sizeof(NPObject), 16}},
        {"NPClass", {sizeof(NPClass), 104}},
        {"NPPluginFuncs", {sizeof(NPPluginFuncs), 168}},
        {"NPNetscapeFuncs", {sizeof(NPNetscapeFuncs), 472}},
        {"NPBool", {sizeof(NPBool), 1}},
        {"NPError", {sizeof(NPError), 2}},
    };
    // EXPECT rather than ASSERT, so one run lists every record that differs.
    for (auto &s : sizes)
        EXPECT_EQ(s.second.first, s.second.second) << s.first;
}

// Complements the sizes: two pointers swapped within a table leave its size unchanged but move
// their offsets.
TEST(NpapiLayoutTest, FieldOffsets)
{
    // Offsets follow from the fields before them: clipRect at 24 takes the 8 bytes of NPRect,
    // which puts ws_info at 32.
    const Offset offsets[] = {
        AT(NPStream, url, 16), AT(NPStream, end, 24), AT(NPStream, notifyData, 32), AT(NPStream, headers, 40),
        AT(NPWindow, x, 8), AT(NPWindow, width, 16), AT(NPWindow, clipRect, 24), AT(NPWindow, ws_info, 32),
        AT(NPWindow, type, 40),
        AT(NPSetWindowCallbackStruct, display, 8), AT(NPSetWindowCallbackStruct, visual, 16),
        AT(NPSetWindowCallbackStruct, colormap, 24), AT(NPSetWindowCallbackStruct, depth, 32),
        AT(NPVariant, value, 8), AT(NPString, UTF8Length, 8), AT(NPObject, referenceCount, 8),
        AT(NPClass, allocate, 8), AT(NPClass, invalidate, 24), AT(NPClass, hasProperty, 56),
        AT(NPClass, getProperty, 64), AT(NPClass, setProperty, 72), AT(NPClass, construct, 96),
        // The plug-in's table: 120 bytes up to and including setvalue.
        AT(NPPluginFuncs, version, 2), AT(NPPluginFuncs, newp, 8), AT(NPPluginFuncs, setwindow, 24),
        AT(NPPluginFuncs, writeready, 56), AT(NPPluginFuncs, write, 64), AT(NPPluginFuncs, event, 80),
        AT(NPPluginFuncs, urlnotify, 88), AT(NPPluginFuncs, javaClass, 96), AT(NPPluginFuncs, getvalue, 104),
        AT(NPPluginFuncs, setvalue, 112), AT(NPPluginFuncs, gotfocus, 120),
        // The browser's entries the plug-in and a script host use.
        AT(NPNetscapeFuncs, geturl, 8), AT(NPNetscapeFuncs, status, 56), AT(NPNetscapeFuncs, memalloc, 72),
        AT(NPNetscapeFuncs, memfree, 80), AT(NPNetscapeFuncs, geturlnotify, 120),
        AT(NPNetscapeFuncs, getvalue, 136), AT(NPNetscapeFuncs, getstringidentifier, 176),
        AT(NPNetscapeFuncs, getintidentifier, 192), AT(NPNetscapeFuncs, utf8fromidentifier, 208),
        AT(NPNetscapeFuncs, createobject, 224), AT(NPNetscapeFuncs, retainobject, 232),
        AT(NPNetscapeFuncs, releaseobject, 240), AT(NPNetscapeFuncs, getproperty, 272),
        AT(NPNetscapeFuncs, setproperty, 280), AT(NPNetscapeFuncs, hasproperty, 296),
        AT(NPNetscapeFuncs, releasevariantvalue, 312), AT(NPNetscapeFuncs, pluginthreadasynccall, 352),
        AT(NPNetscapeFuncs, setcurrentasyncsurface, 464),
    };
    for (auto &o : offsets)
        EXPECT_EQ(o.actual, o.expected) << o.field;
}

// These values cross between separately built binaries as plain integers, so the compiler cannot
// notice a mismatch.
TEST(NpapiLayoutTest, PublishedNumbers)
{
    // gcc on Linux marks the toolkit query with the ABI bit; the display and
    // the Xt context are plain.
    EXPECT_EQ(static_cast<int>(NPNVToolkit), 13 | 0x10000000);
    EXPECT_EQ(static_cast<int>(NPNVxDisplay), 1);
    EXPECT_EQ(static_cast<int>(NPNVxtAppContext), 2);
    // The same 14 as NPPVpluginNeedsXEmbed below without a clash: this one is asked of the
    // browser, that one of the plug-in.
    EXPECT_EQ(static_cast<int>(NPNVSupportsXEmbedBool), 14);
    EXPECT_EQ(static_cast<int>(NPPVpluginScriptableNPObject), 15);
    EXPECT_EQ(static_cast<int>(NPPVpluginNeedsXEmbed), 14);
    // A toolkit answer, not a query, so it may equal NPNVxtAppContext.
    EXPECT_EQ(static_cast<int>(NPNVGtk2), 2);
    // The tag tells the reader which union member of an NPVariant is valid; a shifted number would
    // make it read, say, a double as an object pointer.
    EXPECT_EQ(static_cast<int>(NPVariantType_Bool), 2);
    EXPECT_EQ(static_cast<int>(NPVariantType_Int32), 3);
    EXPECT_EQ(static_cast<int>(NPVariantType_Double), 4);
    EXPECT_EQ(static_cast<int>(NPVariantType_String), 5);
    EXPECT_EQ(static_cast<int>(NPVariantType_Object), 6);
    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, 3);
    EXPECT_EQ(NPERR_MODULE_LOAD_FAILED_ERROR, 4);
    EXPECT_EQ(NPERR_INVALID_PARAM, 9);
}

}  // namespace
