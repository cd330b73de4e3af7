// The engine's X window. With a handle it is a child of the host's window at
// the given geometry; with a null handle a top-level window of its own. With
// no display every call does nothing, and the engine runs headless.
//
// X errors (a host window that went away, a handle that names no window) are
// trapped around each request, never fatal; they come back as status texts
// from TakeReports(). A display that dies also comes back as a report, after
// which the engine goes on headless.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/engine_scene.h"

namespace kiveng {

class EngineWindow {
public:
    EngineWindow();
    ~EngineWindow();
    EngineWindow(const EngineWindow &) = delete;
    EngineWindow &operator=(const EngineWindow &) = delete;

    // Connects to the display named by DISPLAY. Returns false when there is
    // none; `why` then says why, or stays empty when DISPLAY is not set.
    bool Open(std::string *why);
    bool open() const;
    // The display connection's descriptor, to wait on; -1 when headless.
    int fd() const;

    // Creates the window, moves and resizes it, or makes it anew under a
    // different parent.
    void Place(const WindowGeometry &geometry);
    // Remembers the scene and draws it now and on every exposure.
    void Show(const Scene &scene);
    // Handles the events that have arrived and sends what is queued.
    void ProcessEvents();
    // Status texts (without "status ") about trouble since the last call,
    // and about the input the window took: "Input: button B at X,Y" for a
    // press of a mouse button, "Input: key NAME" for a key.
    std::vector<std::string> TakeReports();
    // The user closed the top-level window.
    bool close_requested() const;
    // Destroys the window and closes the display.
    void Shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiveng
