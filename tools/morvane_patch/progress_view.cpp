#include "tools/morvane_patch/progress_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace morvane::tools {
namespace {

constexpr int bar_width = 30;

// "[2/5] " before the line of a patch; the last event has no patch.
std::string position(const PatchProgress& p)
{
    if (p.phase == "done")
        return "";
    return "[" + std::to_string(p.index + 1) + "/" + std::to_string(p.count) + "] ";
}

} // namespace

void ProgressView::show(const PatchProgress& p)
{
    bool step = !p.message.empty();
    if (m_style == ProgressStyle::lines) {
        if (step)
            m_out << position(p) << p.message << '\n' << std::flush;
        return;
    }
    if (p.phase == "download" && !step) {
        draw_bar(p);
        return;
    }
    finish_line();
    if (step)
        m_out << position(p) << p.message << '\n' << std::flush;
}

// The percentage may be missing or pass 100 when the server announced no
// length; the bar is clamped, the figure is not.
void ProgressView::draw_bar(const PatchProgress& p)
{
    double pct = std::isfinite(p.file_pct) ? p.file_pct : 0;
    // Redraw only when the figure shown changes: a fast download sends
    // thousands of events a second.
    int tenths = static_cast<int>(std::clamp(pct, 0.0, 1e6) * 10);
    if (m_bar_open && tenths == m_drawn_tenths)
        return;
    m_drawn_tenths = tenths;
    int filled = static_cast<int>(std::clamp(pct, 0.0, 100.0) / 100.0 * bar_width);
    char figure[32];
    std::snprintf(figure, sizeof figure, "%5.1f %%", pct);
    m_out << '\r' << position(p) << '[' << std::string(static_cast<std::size_t>(filled), '#')
          << std::string(static_cast<std::size_t>(bar_width - filled), '.') << "] " << figure << "  " << p.name
          << "\x1b[K" << std::flush;
    m_bar_open = true;
}

void ProgressView::finish_line()
{
    if (!m_bar_open)
        return;
    m_out << '\n' << std::flush;
    m_bar_open = false;
    m_drawn_tenths = -1;
}

} // namespace morvane::tools
