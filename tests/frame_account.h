// What the link model's account (--stats) says of the form a program used:
// under the frame model, with the reply ready within the request's frame, a
// posted round trip takes one frame, a plain one at least two.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

// err holds the account after `from` (whose line it is); form is the link
// form the program was given.
inline void expect_frames_of_form(const std::string &err,
                                  const std::string &from,
                                  const std::string &form) {
  std::smatch match;
  const std::regex account(from +
                           "frame model: ([0-9]+) replies in ([0-9]+) frames");
  ASSERT_TRUE(std::regex_search(err, match, account)) << err;
  const unsigned long replies = std::stoul(match[1]);
  const unsigned long frames = std::stoul(match[2]);
  EXPECT_GT(replies, 10u);
  if (form == "posted")
    EXPECT_EQ(frames, replies);
  else
    EXPECT_GE(frames, 2 * replies);
}
