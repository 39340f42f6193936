#pragma once
// How `morvane-patch apply` shows the progress events: a bar redrawn in place
// on a terminal, plain lines otherwise (one per step, none per block).

#include "patching/progress.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <string>

namespace morvane::tools {

enum class ProgressStyle { bar, lines };

class ProgressView {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock`: the time the speed is measured with; empty means the steady clock.
    ProgressView(std::ostream& out, ProgressStyle style, Clock clock = {})
        : m_out(out), m_style(style), m_clock(std::move(clock))
    {
    }

    void show(const PatchProgress& progress);
    // Ends a bar that is still drawn, so what follows starts on its own line.
    void finish_line();

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t bytes = 0;
    };

    void draw_bar(const PatchProgress& progress);
    [[nodiscard]] std::string transfer_text(const PatchProgress& progress);

    std::ostream& m_out;
    ProgressStyle m_style;
    Clock m_clock;
    bool m_bar_open = false;
    int m_drawn_tenths = -1;  // the percentage shown, in tenths
    std::chrono::steady_clock::time_point m_drawn_at;
    // The bytes of the patch in flight over the last few seconds, for its speed.
    std::string m_patch;
    std::deque<Sample> m_samples;
};

} // namespace morvane::tools
