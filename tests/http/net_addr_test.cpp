/*
 * Checks how an address text is split into host and service, which entry of a resolver's list is
 * picked, and what socket address the full conversion gives. The splitting and picking tests need
 * no lookup: the fixture collects entries, links them into a list and turns the choice back into
 * text. The last two tests run the real conversion, and the localhost row depends on the system's
 * own name lookup.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/net_addr.h"

namespace {

TEST(NetSplitTest, SplitsHostAndService)
{
    struct {
        const char *text;
        // Zero goes with texts that yield no host, one with texts read a single way, and two with
        // unbracketed texts holding a colon, which may be host and service or a bare IPv6 address.
        int lookups;
        const char *host;
        const char *service;  // null: none
    } cases[] = {
        {"", 0, "", nullptr},
        {"example.test", 1, "example.test", nullptr},
        {"example.test:81", 2, "example.test", "81"},
        {"a:b:c", 2, "a:b", "c"},
        {"::1", 2, ":", "1"},
        {"[::1]", 1, "::1", nullptr},
        {"[::1]:8080", 1, "::1", "8080"},
        {"[::1]x8080", 1, "::1", nullptr},
        {"[::1", 0, "", nullptr},
        {"host:", 2, "host", ""},
    };
    for (const auto &c : cases) {
        netsplit_t split;
        NET_SplitAddress(c.text, &split);
        EXPECT_EQ(split.lookups, c.lookups) << c.text;
        EXPECT_STREQ(split.host, c.host) << c.text;
        // No service is a null pointer, but a trailing colon, as in "host:", gives an empty
        // string, so the two are checked apart.
        if (c.service)
            EXPECT_STREQ(split.service, c.service) << c.text;
        else
            EXPECT_EQ(split.service, nullptr) << c.text;
    }
}

TEST(NetSplitTest, LongHostsAreCutTo255)
{
    std::string host(300, 'h');
    // The three shapes are 300, 303 and 305 characters long, so the size printed on failure tells
    // which one broke.
    for (std::string text : {host, host + ":80", "[" + host + "]:80"}) {
        netsplit_t split;
        NET_SplitAddress(text.c_str(), &split);
        EXPECT_EQ(std::string(split.host), std::string(255, 'h')) << text.size();
    }
}

// Hand-made resolver answers, so the choice does not depend on this machine.
class PickTest : public ::testing::Test {
protected:
    void Add(int family, const char *text)
    {
        auto &entry = entries_.emplace_back();
        entry.storage = {};
        entry.ai = {};
        entry.ai.ai_family = family;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&entry.storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, text, &in->sin_addr);
            entry.ai.ai_addrlen = sizeof(sockaddr_in);
        } else if (family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&entry.storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &in6->sin6_addr);
            entry.ai.ai_addrlen = sizeof(sockaddr_in6);
        } else {
            entry.ai.ai_addrlen = 2;
        }
    }
    const addrinfo *List()
    {
        // Pointers are set here and not in Add, because a growing vector moves its entries. Each
        // call links the list afresh, so more entries may be added between calls.
        for (size_t i = 0; i < entries_.size(); i++) {
            entries_[i].ai.ai_addr = reinterpret_cast<sockaddr *>(&entries_[i].storage);
            entries_[i].ai.ai_next = i + 1 < entries_.size() ? &entries_[i + 1].ai : nullptr;
        }
        return entries_.empty() ? nullptr : &entries_[0].ai;
    }
    std::string Picked()
    {
        sockaddr_storage out = {};
        int family = 0;
        if (!NET_PickAddress(List(), &out, &family))
            return "none";
        char text[INET6_ADDRSTRLEN];
        // The address sits at a different offset in each structure, so the reported family decides
        // which to read.
        const void *addr = family == AF_INET ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&out)->sin_addr)
                                             : &reinterpret_cast<sockaddr_in6 *>(&out)->sin6_addr;
        inet_ntop(family, addr, text, sizeof(text));
        return text;
    }
    struct Entry {
        addrinfo ai;
        sockaddr_storage storage;
    };
    std::vector<Entry> entries_;
};

TEST_F(PickTest, PrefersIPv4WhateverTheOrder)
{
    // Two of each family show that IPv4 wins over order, and that the first of its family is
    // taken.
    Add(AF_INET6, "2001:db8::1");
    Add(AF_INET6, "2001:db8::2");
    Add(AF_INET, "192.0.2.7");
    Add(AF_INET, "192.0.2.8");
    EXPECT_EQ(Picked(), "192.0.2.7");
}

TEST_F(PickTest, TakesTheFirstIPv6WithoutIPv4AndSkipsOtherFamilies)
{
    Add(AF_UNIX, "");
    Add(AF_INET6, "2001:db8::1");
    Add(AF_INET6, "2001:db8::2");
    EXPECT_EQ(Picked(), "2001:db8::1");
}

TEST_F(PickTest, NothingUsable)
{
    // With no entries yet, List returns null, so this covers the empty list.
    EXPECT_EQ(Picked(), "none");
    Add(AF_UNIX, "");
    EXPECT_EQ(Picked(), "none");
}

bool SystemResolves(const char *name)
{
    addrinfo hints{};
    // Asks for IPv4 only, as the localhost row expects: a system that knows the name just as ::1
    // counts as not resolving it.
    hints.ai_family = AF_INET;
    addrinfo *result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0)
        return false;
    freeaddrinfo(result);
    return true;
}

// Real lookups of numeric addresses and the loopback name only.
TEST(NetResolveTest, ResolvesWithPortsAndFamilies)
{
    struct {
        const char *text;
        int family;
        int port;
    } cases[] = {
        {"127.0.0.1", AF_INET, 80},
        {"127.0.0.1:8080", AF_INET, 8080},
        {"localhost:81", AF_INET, 81},
        {"[::1]", AF_INET6, 80},
        {"[::1]:8080", AF_INET6, 8080},
        {"::1", AF_INET6, 80},  // split at the last colon, that fails, then whole
    };
    for (const auto &c : cases) {
        // The name's lookup is the system's (/etc/hosts); a minimal root may
        // have none, and then only the numeric rows say anything.
        if (strncmp(c.text, "localhost", 9) == 0 && !SystemResolves("localhost"))
            continue;
        sockaddr_storage addr;
        int family = -1, len = -1;
        // Stops the test on failure, since addr would otherwise be read unset below.
        ASSERT_EQ(NET_StringToSockaddr2(c.text, 80, &addr, &family, &len), 1) << c.text;
        EXPECT_EQ(family, c.family) << c.text;
        if (family == AF_INET) {
            // The sizes of sockaddr_in here and sockaddr_in6 below.
            EXPECT_EQ(len, 16);
            EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port), c.port) << c.text;
        } else {
            EXPECT_EQ(len, 28);
            EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port), c.port) << c.text;
        }
    }
}

TEST(NetResolveTest, RefusesWhatDoesNotResolve)
{
    sockaddr_storage addr;
    // The first two texts split into no host at all; the third has a good host, but 80x is not a
    // usable service.
    for (const char *text : {"", "[::1", "[::1]:80x"})
        EXPECT_EQ(NET_StringToSockaddr2(text, 80, &addr, nullptr, nullptr), 0) << text;
}

}  // namespace
