// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Throughput of the byte notation: decoding send text and the two renderings
// of received bytes, in MB/s of input.
#include "datapath/escape_codec.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string RandomBytes(std::size_t size)
{
    std::mt19937 rng(42);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(rng() & 0xFF);
    return bytes;
}

void BM_Render(benchmark::State& state, datapath::Rendering mode)
{
    const std::string bytes = RandomBytes(1 << 20);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string out;
    for (auto _ : state) {
        out.clear();
        // The receiver hands the display pass 20 bytes at a time.
        for (std::size_t i = 0; i < bytes.size(); i += 20)
            datapath::AppendRendering(out, data + i, std::min<std::size_t>(20, bytes.size() - i), mode);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Decode(benchmark::State& state)
{
    const std::string received = RandomBytes(1 << 20);
    std::string text;
    datapath::AppendRendering(text, reinterpret_cast<const std::uint8_t*>(received.data()), received.size(),
                              datapath::Rendering::EscapedText);
    for (auto _ : state) {
        std::string bytes = datapath::DecodeEscapes(text);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Render, escaped_text, datapath::Rendering::EscapedText);
BENCHMARK_CAPTURE(BM_Render, hex, datapath::Rendering::Hex);
BENCHMARK(BM_Decode);
BENCHMARK_MAIN();
