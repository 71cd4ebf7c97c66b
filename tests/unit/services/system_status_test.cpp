// A system queue's state reasons mapped into the status record, over the printer's own answers
// or over a printer nobody could ask.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/printing/system_printer.hpp"

namespace norvo::printing {
namespace {

// Stands for a printer that gave no answers of its own. It still counts as online with no error,
// so an offline or error result in a case that starts from it must come from the queue. The empty
// optionals become JSON null, which keeps "not known" distinct from false.
PrinterStatus unknown_device() {
  return {true, "unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(SystemStatus, QueueReasonsAreMappedIntoTheRecord) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    // An unanswering device or a default PrinterStatus{}, which reads as online, paper "ok", cover
    // and drawer closed, no error.
    PrinterStatus device;
    // Compared as exact text, so member order counts: "online" comes first, whereas nlohmann's
    // default object type would sort "cover_open" ahead of it.
    const char* expected;  // the record without its "queue" member
  };
  // Reasons override only the fields they speak about. For example, "offline-report" over a
  // default status turns online to false but leaves paper "ok", and "media-low-report" moves paper
  // from "ok" to "near_end".
  const Case cases[] = {
      {3,
       {},
       unknown_device(),
       R"({"online":true,"paper":"unknown","cover_open":null,"drawer_open":null,"error":null})"},
      {3,
       {"media-empty-error"},
       unknown_device(),
       R"({"online":true,"paper":"out","cover_open":null,"drawer_open":null,"error":null})"},
      {3,
       {"media-needed"},
       PrinterStatus{},
       R"({"online":true,"paper":"out","cover_open":false,"drawer_open":false,"error":null})"},
      {3,
       {"media-low-report"},
       PrinterStatus{},
       R"({"online":true,"paper":"near_end","cover_open":false,"drawer_open":false,"error":null})"},
      {3,
       {"cover-open-report", "door-open-warning"},
       unknown_device(),
       R"({"online":true,"paper":"unknown","cover_open":true,"drawer_open":null,"error":null})"},
      {4,
       {"offline-report"},
       PrinterStatus{},
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":null})"},
      {4,
       {"connecting-to-device"},
       unknown_device(),
       R"({"online":false,"paper":"unknown","cover_open":null,"drawer_open":null,"error":null})"},
      {5,
       {"paused"},
       PrinterStatus{},
       R"({"online":false,"paper":"ok","cover_open":false,"drawer_open":false,"error":null})"},
      {3,
       {"media-jam-error"},
       unknown_device(),
       R"({"online":true,"paper":"unknown","cover_open":null,"drawer_open":null,"error":"mechanical"})"},
      {3,
       {"other-error"},
       unknown_device(),
       R"({"online":true,"paper":"unknown","cover_open":null,"drawer_open":null,"error":"recoverable"})"},
      // Paper out explains the error: no second cause is made up.
      {3,
       {"media-empty-error", "marker-supply-empty-error"},
       unknown_device(),
       R"({"online":true,"paper":"out","cover_open":null,"drawer_open":null,"error":null})"},
      // What the printer itself said stays: the queue adds, it never clears.
      {3,
       {},
       PrinterStatus{false, "out", true, true, "autocutter", std::nullopt},
       R"({"online":false,"paper":"out","cover_open":true,"drawer_open":true,"error":"autocutter"})"},
      {3,
       {"media-low"},
       PrinterStatus{true, "out", false, false, std::nullopt, std::nullopt},
       R"({"online":true,"paper":"out","cover_open":false,"drawer_open":false,"error":null})"},
  };
  for (const Case& c : cases) {
    cups::Queue queue;
    queue.state = c.state;
    queue.reasons = c.reasons;
    // These two values are the same for each case, so results differ only through state, reasons
    // and device.
    queue.accepting = true;
    queue.queued_jobs = 2;
    auto json = to_json(with_queue(c.device, queue));
    SCOPED_TRACE(json.dump());
    // Must stop the test here, because operator[] on a missing key of a non-const json would
    // insert a null member.
    ASSERT_TRUE(json.contains("queue"));
    EXPECT_EQ(json["queue"]["reasons"], c.reasons);
    EXPECT_EQ(json["queue"]["jobs_waiting"], 2);
    // The cases use states 3, 4 and 5 only, so the last branch stands for 3.
    EXPECT_EQ(json["queue"]["state"], c.state == 5   ? "stopped"
                                      : c.state == 4 ? "printing"
                                                     : "idle");
    // Comes after the queue checks and before the dump, since the expected text has no such
    // member.
    json.erase("queue");
    EXPECT_EQ(json.dump(), c.expected);
  }
}

}  // namespace
}  // namespace norvo::printing
