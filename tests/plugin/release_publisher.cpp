#include "release_publisher.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin/plug_install.h"
#include "plugin/plug_release.h"
#include "plugin_fixture.h"
#include "test_support.h"

namespace kivtest {

ReleasePublisher::ReleasePublisher(const std::string &dir) : dir_(dir)
{
    std::string cmd = "minisign -G -W -f -p " + dir + "/k.pub -s " + dir + "/k.key >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << "minisign is needed (scripts/deps.sh test)";
    std::string pub = ReadFile(dir + "/k.pub");
    size_t lf = pub.find('\n');
    key_ = pub.substr(lf + 1, pub.find('\n', lf + 1) - lf - 1);
}

void ReleaseSettings::Apply(const std::string &keys, const std::string &releaseurl)
{
    oldkeys_ = plug_enginepubkeys;
    oldurl_ = plug_releaseurl;
    keys_ = keys;
    url_ = releaseurl;
    plug_enginepubkeys = keys_.c_str();
    plug_releaseurl = url_.c_str();
    plug_downloadpoll = 0.05;
}

void ReleaseSettings::Restore()
{
    Plug_ReleaseClose();
    CollectEngineDownload();
    plug_enginepubkeys = oldkeys_;
    plug_releaseurl = oldurl_;
}

std::string ReleasePublisher::Sign(const std::string &text, bool legacy) const
{
    std::string file = dir_ + "/desc";
    WriteFile(file, text);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + dir_ + "/k.key -m " + file +
                      " -t 'kivarena release' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return ReadFile(file + ".minisig");
}

std::string ReleaseDescription(int version, const std::string &digest, int minimum, const std::string &expires,
                               const std::string &url, size_t size)
{
    return "version = " + std::to_string(version) + "\nurl = " + url + "\nsize = " + std::to_string(size) +
           "\nsha256 = " + digest + "\nexpires = " + expires + "\nminimum = " + std::to_string(minimum) + "\n";
}

}  // namespace kivtest
