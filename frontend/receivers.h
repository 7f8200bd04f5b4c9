// Receivers of a message: how the To text of a message becomes the job's receiver fields.
//
// The To text holds addresses separated by "," or ";"; each piece, trimmed of blanks, counts only
// when it holds "@". A piece written as a display name with the address in angle brackets (or in
// single or double quotes) stands for that address. An address holding "/" is a full account
// name ("<email>/<machine kind>"); any other address gets the account name "<address>/PC".
//
// Threads: plain functions without shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Job;

// The pieces of a To text: ";" counts as ",", pieces are trimmed of blanks (space and tab), and
// only those holding "@" are kept, in order.
std::vector<std::string> SplitReceiverText(std::string_view toText);

// The address of one receiver text: when it ends with ">" that character is dropped and the
// address starts after the first "<"; else the same with "'", else with a double quote. When the
// opening character is missing, the whole text (without the closing one) is the address.
std::string ReceiverAddress(std::string_view text);

// Fills the receivers of job from texts, in order: each is reduced with ReceiverAddress, one equal
// to an address already taken is skipped, at most kMaxReceivers are kept (the others are dropped).
// Sets and returns nReceivers. Entries past nReceivers are emptied.
int ParseReceivers(const std::vector<std::string>& texts, Job* job);

// How many different receivers texts name (reduced and compared as ParseReceivers does, without
// its limit): a message goes to at most kMaxReceivers of them.
int CountReceivers(const std::vector<std::string>& texts);

// The refusal of a message to more receivers than kMaxReceivers, naming the limit and how many
// to take away; empty when count is within the limit.
std::string TooManyReceiversText(int count);
