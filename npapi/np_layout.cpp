// Where the status texts and the progress bar go: along the bottom of the
// window, on a band that keeps them readable over a splash picture.
#include <cstring>

#include "npapi/np_view.h"

namespace {

const int kMargin = 8;          // between the window's edges, the bar and the text
const int kBarHeight = 12;      // the bar's frame, border included
const int kBarMaxWidth = 480;   // wider windows get a centred bar of this width
const int kSweepPeriod = 2000;  // ms for the unknown-size block to cross and come back

int TextWidth(const npkivfont_t *font, const char *text, int length)
{
    return length > 0 ? font->width(font->font, text, length) : 0;
}

// The longest prefix of text (at most length bytes) no wider than maxwidth,
// at least one character.
int FittingPrefix(const npkivfont_t *font, const char *text, int length, int maxwidth)
{
    int fit = 1;
    while (fit < length && TextWidth(font, text, fit + 1) <= maxwidth)
        fit++;
    return fit;
}

}  // namespace

int NPKIV_WrapText(const char *text, int maxwidth, const npkivfont_t *font, char lines[][PLUG_TEXT_SIZE],
                   int maxlines)
{
    int count = 0;
    const char *p = text;
    while (*p && count < maxlines) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        int length = static_cast<int>(strlen(p));
        if (length > PLUG_TEXT_SIZE - 1)
            length = PLUG_TEXT_SIZE - 1;
        int take = length;
        if (TextWidth(font, p, length) > maxwidth) {
            // The last space that leaves a fitting line, else cut the word.
            int fit = FittingPrefix(font, p, length, maxwidth);
            take = fit;
            if (p[fit] != ' ') {
                for (int i = fit - 1; i > 0; i--) {
                    if (p[i] == ' ') {
                        take = i;
                        break;
                    }
                }
            }
        }
        int shown = take;
        while (shown > 0 && p[shown - 1] == ' ')
            shown--;
        memcpy(lines[count], p, static_cast<size_t>(shown));
        lines[count][shown] = 0;
        count++;
        p += take;
    }
    return count;
}

void NPKIV_LayOut(const npkivview_t *view, int showstatus, int width, int height, const npkivfont_t *font,
                  unsigned phasems, npkivlayout_t *out)
{
    memset(out, 0, sizeof(*out));
    if (width <= 2 * kMargin || height <= 2 * kMargin)
        return;

    // The texts, from the top line down.
    char lines[NPKIV_MAX_LINES][PLUG_TEXT_SIZE];
    int count = 0;
    int textheight = font && font->width ? font->ascent + font->descent : 0;
    int maxwidth = width - 2 * kMargin;
    // A window too narrow for one character shows no text rather than cut it.
    if (textheight > 0 && TextWidth(font, "W", 1) <= maxwidth) {
        char texts[NPKIV_MAX_TEXTS][PLUG_TEXT_SIZE];
        int ntexts = NPKIV_DescribeView(view, showstatus, texts, NPKIV_MAX_TEXTS);
        // Each text starts on a line of its own; the last one always gets at
        // least its first line when the texts before it are long.
        for (int t = 0; t < ntexts && count < NPKIV_MAX_LINES; t++) {
            int room = NPKIV_MAX_LINES - count - (ntexts - 1 - t);
            if (room < 1)
                room = 1;
            count += NPKIV_WrapText(texts[t], maxwidth, font, lines + count, room);
        }
    }
    bool bar = view->running && view->download != PLUG_VIEWDL_NONE;

    // Bottom up: the lines, then the bar, as far as the height allows; of
    // lines that do not all fit, the first ones stay.
    const int gap = 2;  // between lines
    int room = height - 2 * kMargin;
    int shown = 0;
    while (shown < count && (shown + 1) * textheight + shown * gap <= room)
        shown++;
    int top = height - kMargin - (shown ? shown * textheight + (shown - 1) * gap : 0);
    for (int i = 0; i < shown; i++) {
        int length = static_cast<int>(strlen(lines[i]));
        memcpy(out->line[i], lines[i], static_cast<size_t>(length) + 1);
        out->linex[i] = (width - TextWidth(font, lines[i], length)) / 2;
        out->liney[i] = top + i * (textheight + gap) + font->ascent;
    }
    out->lines = shown;
    int barwidth = width - 2 * kMargin;
    if (barwidth > kBarMaxWidth)
        barwidth = kBarMaxWidth;
    if (bar && barwidth >= 8 && top - (out->lines ? kMargin : 0) - kBarHeight >= kMargin) {
        top -= (out->lines ? kMargin : 0) + kBarHeight;
        out->bar = {(width - barwidth) / 2, top, barwidth, kBarHeight};
        // Inside a one-pixel frame and a one-pixel gap.
        int inner = barwidth - 4;
        int innerx = out->bar.x + 2;
        if (view->totalsize > 0) {
            int64_t done = view->completed < 0 ? 0 : view->completed > view->totalsize ? view->totalsize : view->completed;
            out->fill = {innerx, top + 2, static_cast<int>(inner * done / view->totalsize), kBarHeight - 4};
        } else {
            int block = inner / 4 > 1 ? inner / 4 : 1;
            int travel = inner - block;
            unsigned t = phasems % kSweepPeriod;
            unsigned half = kSweepPeriod / 2;
            int offset = static_cast<int>((t < half ? t : kSweepPeriod - t) * static_cast<unsigned>(travel) / half);
            out->fill = {innerx + offset, top + 2, block, kBarHeight - 4};
        }
    }
    if (out->lines || out->bar.width)
        out->band = {0, top - kMargin, width, height - (top - kMargin)};
}
