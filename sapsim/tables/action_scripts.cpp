/*
 * Keeps scripted answers for two kinds of call and a log of calls, all under one mutex. A script
 * enters through add, which brings its condition names into the form that take compares; take then
 * picks the newest script whose conditions hold, counts down its uses and returns a copy.
 */
#include "action_scripts.h"

#include <cctype>
#include <cstdio>

namespace qvn::sapsim {

namespace {

// Leading blanks stay and still count in a comparison.
std::string norm(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void ActionScripts::add(ActionKind kind, ActionScript script) {
  for (auto& [k, v] : script.when) k = norm(k);
  std::lock_guard lk(m_);
  (kind == ActionKind::Execute ? execute_ : notify_).push_back(std::move(script));
}

void ActionScripts::clear(ActionKind kind) {
  std::lock_guard lk(m_);
  (kind == ActionKind::Execute ? execute_ : notify_).clear();
}

size_t ActionScripts::count(ActionKind kind) const {
  std::lock_guard lk(m_);
  return (kind == ActionKind::Execute ? execute_ : notify_).size();
}

std::optional<ActionScript> ActionScripts::take(
    ActionKind kind, const std::vector<std::pair<std::string, std::string>>& params) {
  std::lock_guard lk(m_);
  auto& list = kind == ActionKind::Execute ? execute_ : notify_;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    bool applies = true;
    for (const auto& [name, value] : it->when) {
      bool found = false;
      for (const auto& [pn, pv] : params)
        if (norm(pn) == name && norm(pv) == norm(value)) found = true;
      if (!found) applies = false;
    }
    if (!applies) continue;
    ActionScript s = *it;
    // The copy above was made before the count drops, so it still includes this use. Erasing needs
    // a forward iterator; base() of the next reverse position points at this same element.
    if (it->times > 0 && --it->times == 0) list.erase(std::next(it).base());
    return s;
  }
  return std::nullopt;
}

void ActionScripts::record(ActionCall call) {
  std::lock_guard lk(m_);
  calls_.push_back(std::move(call));
  // The limit covers both kinds together, so calls() for one kind may return fewer.
  if (calls_.size() > 50) calls_.pop_front();
}

std::vector<ActionCall> ActionScripts::calls(ActionKind kind) const {
  std::lock_guard lk(m_);
  std::vector<ActionCall> out;
  for (const ActionCall& c : calls_)
    if (c.kind == kind) out.push_back(c);
  return out;
}

std::string formatRetcode(int32_t rc, uint32_t width) {
  char buf[32];
  // The width is a minimum and cuts nothing: 12345 at width 4 stays 12345.
  if (rc >= 0 && width > 0 && width < 12)
    std::snprintf(buf, sizeof buf, "%0*d", static_cast<int>(width), static_cast<int>(rc));
  else
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(rc));
  return buf;
}

}  // namespace qvn::sapsim
