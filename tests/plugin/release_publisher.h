// A publisher of engine releases for tests: a minisign key pair made by the
// real minisign program (-G -W, no password) and the descriptions it signs.
#pragma once

#include <string>

namespace kivtest {

class ReleasePublisher {
public:
    explicit ReleasePublisher(const std::string &dir);
    // The base64 line of the public key, as KIV_ENGINE_PUBKEYS takes it.
    const std::string &key() const { return key_; }
    // The signature file for text; legacy makes the older, not prehashed form.
    std::string Sign(const std::string &text, bool legacy = false) const;

private:
    std::string dir_;
    std::string key_;
};

// Signed releases switched on for a test: Apply sets the keys and the
// release URL (and a short download poll); Restore ends the release fetch
// and the engine download and puts the settings back.
class ReleaseSettings {
public:
    void Apply(const std::string &keys, const std::string &releaseurl);
    void Restore();

private:
    std::string keys_, url_;
    const char *oldkeys_ = nullptr;
    const char *oldurl_ = nullptr;
};

inline constexpr char kReleaseFuture[] = "2099-01-01T00:00:00Z";

// A release description of the given fields.
std::string ReleaseDescription(int version, const std::string &digest, int minimum = 1,
                               const std::string &expires = kReleaseFuture, const std::string &url = "kivarena.gl64",
                               size_t size = 1000);

}  // namespace kivtest
