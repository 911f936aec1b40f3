/*
 * Turns script text into a list of steps and later turns a step into a reply component. Parsing
 * checks class names, properties, values and data files at once, so mistakes surface at start-up
 * with their line number and not in the middle of a test. It also registers the protocol classes,
 * on which every later lookup depends. Steps keep their values as text; each answer converts them
 * again into a fresh component, and then the increments are applied using the step's own count of
 * answers.
 */
#include "sim_script.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "protocol/class_registry.h"
#include "protocol/message_catalogue.h"
#include "protocol/packed_block.h"
#include "protocol/string_list.h"

namespace kevrin::sim {

// Never returns. Callers count on that: ValueOf ends with this call, and the lookups use their
// pointers right after a failed check would have thrown.
void Fail(int line, const std::string& message) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + message);
}

// The carriage return is included so that scripts with CRLF line ends parse the same. For " a b "
// the bounds are 1 and 3, giving "a b"; blank text gives an empty string.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

namespace {

// The whole text must be a number: "12x" fails because parsing stops before the end, and a value
// beyond 64 bits fails through the error code.
bool ParseInt64(const std::string& text, int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Converts the text of a property value by the property's kind.
TPropertyValue ValueOf(const TPropertyInfo& p, const std::string& text, int line) {
  switch (p.kind) {
    case TPropertyKind::kInteger:
    case TPropertyKind::kInt64: {
      int64_t v = 0;
      if (!ParseInt64(text, v)) Fail(line, "not an integer: " + text);
      if (p.kind == TPropertyKind::kInteger && (v < INT32_MIN || v > INT32_MAX)) {
        Fail(line, "outside the 32-bit range: " + text);
      }
      return v;
    }
    case TPropertyKind::kEnumeration:
    case TPropertyKind::kBoolean: {
      const auto& ids = p.enum_type->identifiers;
      // The position of the matching identifier is the stored ordinal, so the second name gives 1.
      // Booleans take the same path and are therefore written by identifier.
      for (size_t i = 0; i < ids.size(); ++i) {
        if (SameTextAscii(ids[i], text)) return static_cast<int64_t>(i);
      }
      Fail(line, "not an identifier of " + p.enum_type->name + ": " + text);
    }
    case TPropertyKind::kString:
      return text;
    case TPropertyKind::kWideString:
      return Utf8ToUtf16(text);
    case TPropertyKind::kFloat:
    case TPropertyKind::kDateTime: {
      double v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // Empty or partly numeric text is refused. from_chars also accepts "inf" and "nan", and a
      // date is given as its plain number.
      if (ec != std::errc() || end != text.data() + text.size()) {
        Fail(line, "not a number: " + text);
      }
      return v;
    }
  }
  Fail(line, "unsupported property");
}

// "increment PROPERTY": an integer property of the reply that grows by one per answer.
void ParseIncrement(TStep& step, const std::string& name, int line) {
  // The lookup cannot fail here, because the step's class name was taken from the registry when
  // its reply directive was read.
  const TPropertyInfo* p = ClassRegistry::Find(step.class_name)->FindProperty(name);
  if (p == nullptr || (p->kind != TPropertyKind::kInteger && p->kind != TPropertyKind::kInt64)) {
    Fail(line, "no integer property " + name);
  }
  step.increments.push_back(p->name);
}

}  // namespace

TScript ParseScript(const std::string& text, const std::string& folder) {
  // Must come before the first directive, since the class lookups below search the registry.
  RegisterProtocolClasses();
  TScript script;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  int pending_delay = 0;
  TStep* current = nullptr;
  while (std::getline(in, raw)) {
    ++line;
    const std::string content = Trim(raw);
    if (content.empty() || content[0] == '#') continue;
    // "set Title two words" splits into the word "set" and the rest "Title two words"; the set
    // branch splits that again into "Title" and "two words".
    const size_t space = content.find_first_of(" \t");
    const std::string word = content.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : Trim(content.substr(space));

    // Takes over the pending delay, so a delay applies to the next answer only. The returned
    // reference points into the vector and may dangle after the next push_back; each branch that
    // adds a step therefore also resets `current`.
    const auto new_step = [&](TStep::TKind kind) -> TStep& {
      TStep step;
      step.kind = kind;
      step.line = line;
      step.delay_ms = pending_delay;
      pending_delay = 0;
      script.steps.push_back(std::move(step));
      return script.steps.back();
    };
    const auto need_reply = [&]() -> TStep& {
      if (current == nullptr) Fail(line, "'" + word + "' outside a reply");
      return *current;
    };

    if (word == "reply") {
      const TClassInfo* info = ClassRegistry::Find(rest);
      if (info == nullptr) Fail(line, "unknown class: " + rest);
      TStep& step = new_step(TStep::TKind::kReply);
      step.class_name = info->Name();
      current = &step;
    } else if (word == "set") {
      TStep& step = need_reply();
      const size_t sep = rest.find_first_of(" \t");
      const std::string name = rest.substr(0, sep);
      const std::string value = sep == std::string::npos ? "" : Trim(rest.substr(sep));
      const TPropertyInfo* p = ClassRegistry::Find(step.class_name)->FindProperty(name);
      if (p == nullptr || p->name == "Name") Fail(line, "no property " + name);
      // The result is dropped; the call is made for its exception.
      ValueOf(*p, value, line);  // checked now, applied when the reply is built
      // Stores the property's declared name, which BuildReply later compares by exact spelling.
      step.properties.emplace_back(p->name, value);
    } else if (word == "customer") {
      TStep& step = need_reply();
      if (!ClassRegistry::Find(step.class_name)
               ->InheritsFrom(TPharmServerLoginResult::StaticClass())) {
        Fail(line, step.class_name + " carries no CustomerInfo");
      }
      if (rest == "authorized") {
        step.customer = TStep::TCustomer::kAuthorized;
      } else if (rest == "unauthorized") {
        step.customer = TStep::TCustomer::kUnauthorized;
      } else if (rest == "empty") {
        step.customer = TStep::TCustomer::kEmpty;
      } else if (rest.rfind("line ", 0) == 0) {
        // Lines add up in script order, unlike the three words above, where the last one wins.
        step.customer_lines.push_back(Trim(rest.substr(5)));
      } else {
        Fail(line, "customer takes authorized, unauthorized, empty or line NAME=VALUE");
      }
    } else if (word == "data") {
      TStep& step = need_reply();
      if (!ClassRegistry::Find(step.class_name)
               ->InheritsFrom(TPharmServerLoginPacketResult::StaticClass())) {
        Fail(line, step.class_name + " carries no Data");
      }
      if (rest.empty()) Fail(line, "data needs a file");
      step.data_file = rest[0] == '/' ? rest : folder + rest;
      // Only tests that the file opens. Its content is read for each answer, so a change made in
      // between is sent.
      std::ifstream probe(step.data_file, std::ios::binary);
      if (!probe) Fail(line, "cannot open " + step.data_file);
    } else if (word == "delay") {
      int64_t ms = 0;
      if (!ParseInt64(rest, ms) || ms < 0 || ms > 3600000) Fail(line, "delay takes milliseconds");
      // A second delay before the same answer replaces the first; they are not added.
      pending_delay = static_cast<int>(ms);
    } else if (word == "close" || word == "zero-length" || word == "over-long") {
      // Ends the current reply, so a later "set" is reported as standing outside one.
      current = nullptr;
      TStep& step = new_step(word == "close"         ? TStep::TKind::kClose
                             : word == "zero-length" ? TStep::TKind::kZeroLength
                                                     : TStep::TKind::kOverLong);
      if (word == "over-long") {
        int64_t n = 0;
        // The upper bound is the largest value the four-byte length prefix can hold.
        if (!ParseInt64(rest, n) || n < 0 || n > UINT32_MAX) Fail(line, "over-long takes a length");
        step.over_long_length = static_cast<uint32_t>(n);
      }
    } else if (word == "increment") {
      ParseIncrement(need_reply(), rest, line);
    } else if (word == "loop") {
      script.loop = true;
    } else if (word == "file") {
      ParseFileDirective(rest, line, script.files);
    } else if (word == "password") {
      script.password = rest;
    } else {
      Fail(line, "unknown directive: " + word);
    }
  }
  // A trailing delay would have no effect, so it is an error, reported at the last line of the
  // script.
  if (pending_delay != 0) Fail(line, "delay without a following answer");
  return script;
}

std::unique_ptr<TComponent> BuildReply(const TStep& step) {
  const TClassInfo* info = ClassRegistry::Find(step.class_name);
  std::unique_ptr<TComponent> reply = info->Create();
  // Applied in script order, so setting a property twice keeps the later value.
  for (const auto& [name, value] : step.properties) {
    const TPropertyInfo* p = info->FindProperty(name);
    p->set(*reply, ValueOf(*p, value, step.line));
  }
  if (auto* login = dynamic_cast<TPharmServerLoginResult*>(reply.get())) {
    // "customer empty" leaves the block as Create made it, even if customer lines were given.
    // Otherwise the authorisation line goes first, the scripted lines follow, and the stored size
    // is taken from the finished block.
    if (step.customer != TStep::TCustomer::kEmpty) {
      TStringList lines;
      if (step.customer == TStep::TCustomer::kAuthorized) lines.Add("CustomerAuthorized=1");
      for (const auto& l : step.customer_lines) lines.Add(l);
      StringListToBlock(login->CustomerInfo, lines);
      login->StoredCustomerInfoSize = static_cast<int64_t>(login->CustomerInfo.Size());
    }
  }
  if (auto* packet = dynamic_cast<TPharmServerLoginPacketResult*>(reply.get());
      packet != nullptr && !step.data_file.empty()) {
    std::ifstream in(step.data_file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    packet->Data.Assign(bytes.str());
    // A scripted PacketSize is kept even when it differs from the data, so a script can announce a
    // wrong size; otherwise the real size is filled in.
    bool size_set = false;
    for (const auto& property : step.properties) size_set |= property.first == "PacketSize";
    if (!size_set) packet->PacketSize = static_cast<int64_t>(packet->Data.Size());
  }
  return reply;
}

// Adds the number of earlier answers from this same step: a scripted 10 goes out as 10, 11, 12
// when the step is repeated by loop. Call it once per reply, after BuildReply.
void ApplyIncrements(const TStep& step, TComponent& reply) {
  for (const std::string& name : step.increments) {
    const TPropertyInfo* p = reply.Class().FindProperty(name);
    int64_t value = std::get<int64_t>(p->get(reply)) + static_cast<int64_t>(step.answered);
    // Keeps the sum within the property's 32 bits: 2147483647 plus 1 becomes -2147483648.
    if (p->kind == TPropertyKind::kInteger) value = static_cast<int32_t>(value);
    p->set(reply, value);
  }
  // Counts even without increments, and before the reply is sent, so an answer the client did not
  // take is counted too.
  ++step.answered;
}

}  // namespace kevrin::sim
