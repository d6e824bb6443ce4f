// Problems a user can act on (an interface that cannot be opened, a busy
// forward, a flash image that is not saved): each is said on stderr at
// once. A window keeps them as well and shows them where its user looks;
// headless nothing more happens. Any thread may give one.
#ifndef SIM_NOTICE_H
#define SIM_NOTICE_H

#include <string>

// "devsim: " and the text on a line of stderr; kept when a window asked.
void sim_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
// From now on notices are kept until taken.
void sim_notice_keep();
// The oldest notice kept (without the program's name); false when none.
bool sim_notice_take(std::string &text);

#endif
