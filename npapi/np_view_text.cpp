// The placeholder's words. The "statusmessage" property keeps the core's
// own texts for scripts; the window says the same to a person: the engine
// download's progress in percent and megabytes with its speed, and after a
// failure what went wrong and what to do about it. Texts the table does not
// know (the engine's own status lines among them) are shown as they are.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "npapi/np_view.h"
#include "sys/q_string.h"

namespace {

// A run that ended without an engine, by the status text it left.
struct Failure {
    const char *status;
    const char *said;
    const char *todo;
};
const Failure kFailures[] = {
    {"Engine download failed. Try later, or fix internet connection.", "The game engine could not be downloaded.",
     "Check your internet connection, then click to try again."},
    {"Unable to determine engine to run. Plugin is not correctly installed.", "The game engine could not be set up.",
     "Your home folder's .kiv folder must be yours alone; /tmp/kivlog says more. Click to try again."},
    {"pipe error", "The game engine could not be started.", "Click to try again."},
};

// Texts of a run under way that read better in other words.
struct Rewording {
    const char *status;
    const char *said;
};
const Rewording kRunning[] = {
    {"Download completed!", "The game engine is downloaded. Starting it..."},
};

const char *DownloadPhase(int download)
{
    switch (download) {
    case PLUG_VIEWDL_PENDING:
        return "Getting ready to download the game engine...";
    case PLUG_VIEWDL_RESOLVING:
        return "Looking up the game engine's server...";
    case PLUG_VIEWDL_REQUESTING:
        return "Asking the server for the game engine...";
    default:
        return nullptr;
    }
}

// "12.3 of 27.1 MB, 1.2 MB/s" and the like, in the units of total (or of
// completed when the size is not known).
void DownloadFigures(const npkivview_t *view, char *out, size_t size)
{
    char done[64], rate[64] = "";
    int64_t scale = view->totalsize > 0 ? view->totalsize : view->completed;
    NPKIV_FormatBytes(view->completed, scale, done, sizeof(done));
    if (view->rate > 0) {
        char r[48];
        NPKIV_FormatBytes(view->rate, view->rate, r, sizeof(r));
        Q_snprintfz(rate, sizeof(rate), ", %s/s", r);
    }
    if (view->totalsize > 0) {
        char total[64];
        NPKIV_FormatBytes(view->totalsize, scale, total, sizeof(total));
        // "12.3 MB of 27.1 MB" reads as "12.3 of 27.1 MB": drop the first unit.
        const char *unit = strrchr(done, ' ');
        int number = unit ? static_cast<int>(unit - done) : static_cast<int>(strlen(done));
        Q_snprintfz(out, size, "%.*s of %s%s", number, done, total, rate);
    } else {
        Q_snprintfz(out, size, "%s so far%s", done, rate);
    }
}

int Add(char texts[][PLUG_TEXT_SIZE], int count, int max, const char *text)
{
    if (count < max && text && text[0])
        Q_strncpyz(texts[count++], text, PLUG_TEXT_SIZE);
    return count;
}

}  // namespace

void NPKIV_FormatBytes(int64_t bytes, int64_t scale, char *out, size_t size)
{
    if (bytes < 0)
        bytes = 0;
    if (scale >= 1000000)
        Q_snprintfz(out, size, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (scale >= 1000)
        Q_snprintfz(out, size, "%" PRId64 " kB", bytes / 1000);
    else
        Q_snprintfz(out, size, "%" PRId64 " bytes", bytes);
}

int NPKIV_DescribeView(const npkivview_t *view, int showstatus, char texts[][PLUG_TEXT_SIZE], int max)
{
    int count = 0;
    if (view->running) {
        if (view->download == PLUG_VIEWDL_RECEIVING) {
            char headline[PLUG_TEXT_SIZE];
            if (view->totalsize > 0) {
                int64_t done = view->completed < 0 ? 0 : view->completed;
                int percent = done >= view->totalsize ? 100 : static_cast<int>(done * 100 / view->totalsize);
                Q_snprintfz(headline, sizeof(headline), "Downloading the game engine: %d%%", percent);
            } else {
                Q_strncpyz(headline, "Downloading the game engine", sizeof(headline));
            }
            char figures[PLUG_TEXT_SIZE];
            DownloadFigures(view, figures, sizeof(figures));
            count = Add(texts, count, max, headline);
            return Add(texts, count, max, figures);
        }
        if (const char *phase = DownloadPhase(view->download))
            return Add(texts, count, max, phase);
        for (const Rewording &r : kRunning)
            if (!strcmp(view->status, r.status))
                return Add(texts, count, max, r.said);
        return Add(texts, count, max, view->status);
    }
    if (view->notice[0]) {
        count = Add(texts, count, max, view->notice);
        return Add(texts, count, max, NPKIV_HINT_TEXT);
    }
    if (showstatus) {
        for (const Failure &f : kFailures) {
            if (!strcmp(view->status, f.status)) {
                count = Add(texts, count, max, f.said);
                return Add(texts, count, max, f.todo);
            }
        }
        count = Add(texts, count, max, view->status);
    }
    return Add(texts, count, max, NPKIV_HINT_TEXT);
}
