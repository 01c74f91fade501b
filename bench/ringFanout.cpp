// One ring write fanned out to many registered waiters: the cost of a
// source's write when thousands of listeners wait on its stream.
//
// Listeners wait on their network thread's shared wake channel, so the
// waiters here are spread over four channels, as over four network threads.
// "woken" clears every signal and drains the channels between writes (each
// write then finds every waiter asleep, the busiest case); "idle" leaves
// them signalled (listeners that have not run since the last write).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "config/config.h"
#include "core/streamData.h"
#include "runtime/wakeChannel.h"

namespace {

typedef streamData::waiter_t waiter_t;

struct fanout {
    explicit fanout(size_t waiters)
    {
        m_stream = streamData::createIcyStream(1, "", {{"icy-br", "128"}}, "127.0.0.1", 1, urlInfo(), "", 0, true);
        for (int i = 0; i < 4; ++i) m_channels.push_back(std::make_shared<wakeChannel>());
        for (size_t i = 0; i < waiters; ++i) {
            m_waiters.push_back(std::make_unique<waiter_t>());
            wakeChannel::setCurrent(m_channels[i % m_channels.size()]);
            m_waiters.back()->readFd(); // binds it to that channel
            m_stream->waitForIcyData(m_waiters.back().get(), 0);
        }
        wakeChannel::setCurrent(nullptr);
    }
    ~fanout()
    {
        for (auto &w : m_waiters) m_stream->stopWaitingIcy(w.get());
        streamData::streamSourceLost(m_stream);
    }
    void wakeAllConsumed()
    {
        for (auto &w : m_waiters) w->clearSignal();
        for (auto &c : m_channels) c->drain();
    }

    streamData *m_stream;
    std::vector<std::shared_ptr<wakeChannel>> m_channels;
    std::vector<std::unique_ptr<waiter_t>> m_waiters;
};

const uint8_t kChunk[1024] = {};

void BM_RingFanoutWoken(benchmark::State &state)
{
    fanout f(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        f.wakeAllConsumed();
        state.ResumeTiming();
        f.m_stream->writeIcyData(kChunk, sizeof(kChunk));
    }
    state.SetLabel("time per write");
}

void BM_RingFanoutIdle(benchmark::State &state)
{
    fanout f(static_cast<size_t>(state.range(0)));
    for (auto _ : state) f.m_stream->writeIcyData(kChunk, sizeof(kChunk));
    state.SetLabel("time per write");
}

} // namespace

BENCHMARK(BM_RingFanoutWoken)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingFanoutIdle)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
