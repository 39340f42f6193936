#pragma once
// How `morvane-patch apply` shows the progress events: a bar redrawn in place
// on a terminal, plain lines otherwise (one per step, none per block).

#include "patching/progress.hpp"

#include <iosfwd>

namespace morvane::tools {

enum class ProgressStyle { bar, lines };

class ProgressView {
public:
    ProgressView(std::ostream& out, ProgressStyle style) : m_out(out), m_style(style) {}

    void show(const PatchProgress& progress);
    // Ends a bar that is still drawn, so what follows starts on its own line.
    void finish_line();

private:
    void draw_bar(const PatchProgress& progress);

    std::ostream& m_out;
    ProgressStyle m_style;
    bool m_bar_open = false;
    int m_drawn_tenths = -1;  // the percentage shown, in tenths
};

} // namespace morvane::tools
