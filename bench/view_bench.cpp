// A repaint's cost with a splash picture of 2048 x 2048 in a 640 x 480
// window: the core's view, which keeps the picture scaled for the window
// size, the front end's snapshot through the API, which copies the scaled
// pixels into the caller's buffer as well, against scaling the whole picture on every repaint (what each
// repaint cost before the view kept it). Repetitions are interleaved and
// summarised as medians with quartiles and extremes.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_view

#include <cstdlib>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/plug_api.h"
#include "plugin/plug_splash.h"
#include "plugin/plug_splash_scale.h"
#include "plugin/plug_view.h"

namespace {

constexpr int kSide = 2048;
constexpr int kWindowWidth = 640, kWindowHeight = 480;

unsigned char *Picture()
{
    auto *data = static_cast<unsigned char *>(malloc(static_cast<size_t>(kSide) * kSide * 4));
    for (size_t i = 0; i < static_cast<size_t>(kSide) * kSide * 4; i++)
        data[i] = static_cast<unsigned char>(i * 7 ^ i >> 11);
    return data;
}

void BM_Repaint_View(benchmark::State &state)
{
    plugbrowserfuncs_t funcs{nullptr, nullptr};
    int host = 0;
    pluginctx_t *ctx = Plug_CreateContext(&host, &funcs);
    ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    Plug_SplashInstall(ctx, Picture(), kSide, kSide);
    plugview_t view{};
    for (auto _ : state) {
        Plug_ReadView(ctx, kWindowWidth, kWindowHeight, &view);
        benchmark::DoNotOptimize(view.splash);
        Plug_ReleaseView(&view);
    }
    Plug_DestroyContext(ctx);
}

void BM_Repaint_ApiView(benchmark::State &state)
{
    plugbrowserfuncs_t funcs{nullptr, nullptr};
    int host = 0;
    pluginctx_t *ctx = Plug_ApiCreate(&host, &funcs);
    ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    Plug_SplashInstall(ctx, Picture(), kSide, kSide);
    std::vector<uint32_t> pixels(static_cast<size_t>(kWindowWidth) * kWindowHeight);
    plugapiview_t view{};
    for (auto _ : state) {
        Plug_ApiReadView(ctx, kWindowWidth, kWindowHeight, &view, pixels.data(), pixels.size());
        benchmark::DoNotOptimize(view.splash);
    }
    Plug_ApiDestroy(ctx);
}

void BM_Repaint_ScaleEveryTime(benchmark::State &state)
{
    unsigned char *picture = Picture();
    plugrect_t place = Plug_FitSplash(kSide, kSide, kWindowWidth, kWindowHeight);
    for (auto _ : state) {
        std::vector<uint32_t> out(static_cast<size_t>(place.width) * place.height);
        Plug_ScaleSplash(picture, kSide, kSide, out.data(), place.width, place.height);
        benchmark::DoNotOptimize(out.data());
    }
    free(picture);
}

}  // namespace

BENCHMARK(BM_Repaint_View)->Unit(benchmark::kMicrosecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Repaint_ApiView)->Unit(benchmark::kMicrosecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Repaint_ScaleEveryTime)->Unit(benchmark::kMicrosecond)->Apply(kivbench::WithSpread);

int main(int argc, char **argv)
{
    return kivbench::RunInterleaved(argc, argv, 11, "0.1");
}
