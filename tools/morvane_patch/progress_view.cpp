#include "tools/morvane_patch/progress_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace morvane::tools {
namespace {

constexpr int bar_width = 30;
// The speed is the average over this much of the recent past.
constexpr std::chrono::seconds speed_window{5};
// Below this much measured time there is no speed to show yet.
constexpr std::chrono::milliseconds speed_minimum{500};
// The figures change even when the percentage does not: redraw this often.
constexpr std::chrono::seconds redraw_interval{1};

// "[2/5] " before the line of a patch; the last event and a notice before
// the first patch have none.
std::string position(const PatchProgress& p)
{
    if (p.phase == "done" || p.phase == "notice")
        return "";
    return "[" + std::to_string(p.index + 1) + "/" + std::to_string(p.count) + "] ";
}

// "812 KiB", "12.3 MiB", "1.75 GiB".
std::string size_text(std::uint64_t bytes)
{
    char text[32];
    double value = static_cast<double>(bytes);
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.0f KiB", value / 1024);
    else if (bytes < 1024ull * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", value / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.2f GiB", value / (1024 * 1024 * 1024));
    return text;
}

// "0:42", "1:05:09".
std::string duration_text(double seconds)
{
    auto total = static_cast<std::uint64_t>(std::ceil(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60), static_cast<unsigned long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    return text;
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
    // A repair downloads, a check reads: both draw the bar as a download does.
    if ((p.phase == "download" || p.phase == "repair" || p.phase == "check") && !step) {
        draw_bar(p);
        return;
    }
    finish_line();
    if (step)
        m_out << position(p) << p.message << '\n' << std::flush;
}

// "  12.3 MiB of 24.6 MiB, 3.1 MiB/s, 0:04 left" when the download says how
// far it is; the speed once it has been measured, the time left once the
// total is known too. Bytes kept from an earlier attempt count as done but
// not towards the speed: the first sample of a patch is where it starts.
std::string ProgressView::transfer_text(const PatchProgress& p)
{
    auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    std::string patch = std::to_string(p.index) + "/" + p.name;
    if (patch != m_patch) {
        m_patch = patch;
        m_samples.clear();
    }
    if (m_samples.empty() || p.bytes != m_samples.back().bytes)
        m_samples.push_back({now, p.bytes});
    while (m_samples.size() > 2 && now - m_samples[1].at >= speed_window)
        m_samples.pop_front();
    if (p.bytes == 0 && p.total_bytes == 0)
        return "";
    std::string text = "  " + size_text(p.bytes);
    if (p.total_bytes > 0)
        text += " of " + size_text(p.total_bytes);
    const Sample& first = m_samples.front();
    std::chrono::duration<double> span = now - first.at;
    if (span < speed_minimum || p.bytes <= first.bytes)
        return text;
    double speed = static_cast<double>(p.bytes - first.bytes) / span.count();
    text += ", " + size_text(static_cast<std::uint64_t>(speed)) + "/s";
    if (p.total_bytes > p.bytes)
        text += ", " + duration_text(static_cast<double>(p.total_bytes - p.bytes) / speed) + " left";
    return text;
}

// The percentage may be missing or pass 100 when the server announced no
// length; the bar is clamped, the figure is not.
void ProgressView::draw_bar(const PatchProgress& p)
{
    double pct = std::isfinite(p.file_pct) ? p.file_pct : 0;
    std::string transfer = transfer_text(p);
    auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    // Redraw only when the figure shown changes, or now and then for the
    // speed: a fast download sends thousands of events a second.
    int tenths = static_cast<int>(std::clamp(pct, 0.0, 1e6) * 10);
    if (m_bar_open && tenths == m_drawn_tenths && now - m_drawn_at < redraw_interval)
        return;
    m_drawn_tenths = tenths;
    m_drawn_at = now;
    int filled = static_cast<int>(std::clamp(pct, 0.0, 100.0) / 100.0 * bar_width);
    char figure[32];
    std::snprintf(figure, sizeof figure, "%5.1f %%", pct);
    m_out << '\r' << position(p) << '[' << std::string(static_cast<std::size_t>(filled), '#')
          << std::string(static_cast<std::size_t>(bar_width - filled), '.') << "] " << figure << "  " << p.name
          << transfer << "\x1b[K" << std::flush;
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
