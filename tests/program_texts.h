// The program's own fixed texts, as the tests expect them on its streams.
#ifndef ORVANE_TESTS_PROGRAM_TEXTS_H
#define ORVANE_TESTS_PROGRAM_TEXTS_H

namespace texts {

const char kPrompt[] =
    "\nThis will update your Orvane.\n"
    "Before proceeding, make sure to remove the sd card from the Orvane.\n"
    "Press u to update, or any other key to abort.\n";
const char kFinalKey[] = "\npress any key.\n";
const char kRemoveCard[] = "please remove the sd card before flashing.\n";
const char kContinue[] = "press any key to continue.\n";

} // namespace texts

#endif
