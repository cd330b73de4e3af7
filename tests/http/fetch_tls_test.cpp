// Secure downloads through the fetch helper: the helper reaches the trust
// store SSL_CERT_FILE names through its file rules after it has confined
// itself, and a certificate it refuses comes back as DLF_CERTIFICATE.
#include <fcntl.h>
#include <unistd.h>

#include "http/fetch_client.h"
#include "plugin/plug_process_confine.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "tls_fixture.h"

namespace {

struct FdFile {
    vfsstream_t funcs{};
    int fd = -1;
    int64_t written = 0;
};

int FdDescriptor(vfsstream_t *f)
{
    return reinterpret_cast<FdFile *>(f)->fd;
}
void FdWroteOutside(vfsstream_t *f, int64_t written, int)
{
    reinterpret_cast<FdFile *>(f)->written = written;
}
int FdClose(vfsstream_t *)
{
    return 1;
}

class FetchTlsTest : public kivtest::TlsFixture {
protected:
    void SetUp() override
    {
        kivtest::TlsFixture::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        saved_ = plug_confinement;
        plug_confinement = PLUG_CONFINE_REQUIRE;
        fetch_program = KIV_FETCH_TEST_PROGRAM;
        // The helper takes SSL_CERT_FILE from the environment it is started with.
        Fetch_Shutdown();
    }
    void TearDown() override
    {
        Fetch_Shutdown();
        fetch_program = nullptr;
        plug_confinement = saved_;
        kivtest::TlsFixture::TearDown();
    }
    // A download of url into a file through the helper; its final record.
    download_t *Run(const std::string &url)
    {
        file_.fd = open(root_.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        file_.funcs.Descriptor = FdDescriptor;
        file_.funcs.WroteOutside = FdWroteOutside;
        file_.funcs.Close = FdClose;
        download_t *dl = DL_Create(url.c_str(), 1 << 26);
        EXPECT_TRUE(DL_CreateThread(dl, &file_.funcs, nullptr));
        EXPECT_TRUE(kivtest::WaitFor([&] { return !Sys_AtomicLoad(&dl->keeprunning); }, std::chrono::seconds(30)));
        close(file_.fd);
        return dl;
    }
    FdFile file_;
    int saved_ = 0;
};

TEST_F(FetchTlsTest, VerifiedServerIsFetchedAndAWrongNameRefused)
{
    KIV_NEED(nginx, StartNginx());
    download_t *dl = Run(Https(nginx->tlsport(), "/engine.bin"));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_NE(Fetch_HelperPid(), 0);
    EXPECT_TRUE(kivtest::ReadFile(root_.file("out")) == body_);
    DL_Close(dl);

    kivtest::OpensslServer wrong(pki_.wrongname());
    ASSERT_TRUE(wrong.ok());
    dl = Run(Https(wrong.port(), "/"));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED);
    EXPECT_EQ(Sys_AtomicLoad(&dl->failkind), DLF_CERTIFICATE);
    DL_Close(dl);
}

}  // namespace
