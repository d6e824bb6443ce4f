#include "sim/notice.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

// A run that keeps going wrong must not grow the list without end: the
// window shows the latest ones.
const size_t NOTICES_KEPT = 16;

std::mutex notice_lock;
bool keeping;
std::deque<std::string> kept;

}  // namespace

void sim_notice(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[512];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(notice_lock);
    fprintf(stderr, "devsim: %s\n", buffer);
    if (!keeping)
        return;
    kept.emplace_back(buffer);
    if (kept.size() > NOTICES_KEPT)
        kept.pop_front();
}

void sim_notice_keep()
{
    std::lock_guard<std::mutex> hold(notice_lock);
    keeping = true;
}

bool sim_notice_take(std::string &text)
{
    std::lock_guard<std::mutex> hold(notice_lock);
    if (kept.empty())
        return false;
    text = kept.front();
    kept.pop_front();
    return true;
}
