/*
 * Turns the server's counters and a caller's gauges into one text for the metrics route. Write
 * goes through the families in a fixed order, and a TText collects the lines: first a family's
 * HELP and TYPE, then its samples. Enumerated counters take their label values from the name
 * tables, matched by index. The counters are atomics loaded one at a time while other threads may
 * bump them, so the figures of one answer can lie a few events apart.
 */
#include "observe/TMetricsWriter.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace web {

namespace {

// Entry i names the enumerator of value i, so these tables keep the enums' order. The check below
// finds a missing name, but two names swapped would compile and put counts under the wrong label.
constexpr std::array<std::string_view, static_cast<unsigned>(TEndReason::Count)> kEndReasons{
    "idle", "no_first_event", "window_closed", "evicted", "shutdown", "made_room"};
constexpr std::array<std::string_view, static_cast<unsigned>(TSessionKind::Count)> kKinds{
    "unproven", "anonymous", "logged_in", "closing"};
constexpr std::array<std::string_view, static_cast<unsigned>(TEventOutcome::Count)> kOutcomes{
    "ok", "handler_error", "refused", "out_of_order", "session_ended", "busy", "at_cap", "failed"};
constexpr std::array<std::string_view, static_cast<unsigned>(TPageRefusal::Count)> kPageRefusals{
    "cap", "per_address", "draining", "not_a_page"};
// Every enumerator has its name: a row left out would print an empty label.
constexpr bool Named(auto names) {
  for (std::string_view name : names) {
    if (name.empty()) return false;
  }
  return true;
}
// The arrays are sized by Count, so an enumerator added without a name leaves an empty last entry
// and stops the build here; a name too many does not compile either.
static_assert(Named(kEndReasons) && Named(kOutcomes) && Named(kPageRefusals) && Named(kKinds));

// Nine significant digits without trailing zeros: 0.0025 gives "0.0025" and 5 gives "5", where
// std::to_string would give "5.000000". The longest result, with sign and exponent, fits well
// within the 32 bytes.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

class TText {
 public:
  // Called once for a family, before its samples. The help must stay on one line, since a line
  // break would end the comment in the text format.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP jobimages_" + std::string(name) + " " + std::string(help) + "\n";
    out_ += "# TYPE jobimages_" + std::string(name) + " " + std::string(type) + "\n";
  }
  // The labels come ready made, without braces, and nothing here escapes them: a name of sessions
  // with kind="closing" and a value of 2 ends as sessions{kind="closing"} 2 after the common
  // prefix. Empty labels leave the braces out.
  void Sample(std::string_view name, std::string_view labels, std::string value) {
    out_ += "jobimages_" + std::string(name);
    if (!labels.empty()) out_ += "{" + std::string(labels) + "}";
    out_ += " " + value + "\n";
  }
  // One sample for each name, zero counts included, so a series exists before its first event. N
  // comes from the names; counters must have at least as many elements.
  template <std::size_t N, class Counters>
  void Labelled(std::string_view name, std::string_view label, const std::array<std::string_view, N>& names,
                const Counters& counters) {
    for (std::size_t i = 0; i < N; ++i) {
      Sample(name, std::string(label) + "=\"" + std::string(names[i]) + "\"", std::to_string(counters[i].load()));
    }
  }
  // Moves the text out, so it is the last call on a TText.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// TMetrics counts an event in one bucket only, while the format wants each bucket to include the
// smaller ones, hence the running sum. With 3 events up to 0.001 s, 2 more up to 0.0025 s and 1
// above 5 s, the lines read 3, 5, then 5 up to the last bound, and 6 for +Inf.
void Latency(TText& text, const TMetrics& metrics) {
  text.Family("event_duration_seconds", "histogram", "Time from an event's arrival to its answer.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < TMetrics::kLatencyBounds.size(); ++i) {
    cumulative += metrics.latencyBuckets[i].load();
    text.Sample("event_duration_seconds_bucket", "le=\"" + Number(TMetrics::kLatencyBounds[i]) + "\"",
                std::to_string(cumulative));
  }
  // The last bucket has no entry in kLatencyBounds, so it is added after the loop.
  cumulative += metrics.latencyBuckets.back().load();
  text.Sample("event_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(cumulative));
  text.Sample("event_duration_seconds_sum", "", Number(metrics.latencySum.load()));
  // The count repeats the +Inf figure instead of loading the buckets again, so the two agree even
  // while events are being recorded. The sum is a separate atomic and may be slightly ahead or
  // behind.
  text.Sample("event_duration_seconds_count", "", std::to_string(cumulative));
}

}  // namespace

std::string TMetricsWriter::Write(const TMetrics& metrics, const TGauges& gauges) {
  TText text;
  text.Family("sessions_live", "gauge", "Sessions now live: their first event taken, the window open.");
  text.Sample("sessions_live", "", std::to_string(gauges.liveSessions));
  text.Family("sessions_unproven", "gauge", "Pages awaiting their first event; they count against no cap.");
  text.Sample("sessions_unproven", "", std::to_string(gauges.unprovenSessions));
  text.Family("sessions_max", "gauge",
              "Sessions counted at most (--max-sessions); at it closed-window and anonymous sessions make room, "
              "and new pages are refused only when logged-in sessions fill it.");
  text.Sample("sessions_max", "", std::to_string(gauges.maxSessions));
  text.Family("sessions", "gauge",
              "Sessions now, by kind: unproven (a page, no event yet), anonymous (its first event taken, nobody "
              "logged in), logged_in, closing (the window closed, in its grace). All but unproven count against "
              "the caps.");
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    text.Sample("sessions", "kind=\"" + std::string(kKinds[i]) + "\"", std::to_string(gauges.sessionsByKind[i]));
  }
  text.Family("sessions_made_room_total", "counter",
              "Sessions ended to make room at a session cap, by kind: closing ones first, then the least recently "
              "active anonymous one; never a logged-in one.");
  // Only the kinds that are ended to make room get a line. The enumerator's value picks both the
  // name and the counter, so the order of this list affects nothing but the order of the lines.
  for (TSessionKind kind : {TSessionKind::Closing, TSessionKind::Anonymous}) {
    auto i = static_cast<unsigned>(kind);
    text.Sample("sessions_made_room_total", "kind=\"" + std::string(kKinds[i]) + "\"",
                std::to_string(metrics.madeRoom[i].load()));
  }
  text.Family("sessions_started_total", "counter", "Sessions started.");
  text.Sample("sessions_started_total", "", std::to_string(metrics.sessionsStarted.load()));
  text.Family("sessions_resumed_total", "counter", "Sessions made again from their page's sealed state.");
  text.Sample("sessions_resumed_total", "", std::to_string(metrics.sessionsResumed.load()));
  text.Family("resumes_refused_total", "counter",
              "Sealed page states refused: changed, of another key, expired, or of a session ended or held.");
  text.Sample("resumes_refused_total", "", std::to_string(metrics.resumesRefused.load()));
  text.Family("sessions_ended_total", "counter", "Sessions ended, by reason.");
  text.Labelled("sessions_ended_total", "reason", kEndReasons, metrics.sessionsEnded);
  text.Family("events_total", "counter", "Events answered, by outcome.");
  text.Labelled("events_total", "outcome", kOutcomes, metrics.events);
  Latency(text, metrics);
  text.Family("pages_refused_total", "counter", "Page loads that got no session, by reason.");
  text.Labelled("pages_refused_total", "reason", kPageRefusals, metrics.refusedPages);
  text.Family("database_waits", "gauge", "Handlers waiting on the database now, or queued for a database worker.");
  text.Sample("database_waits", "", std::to_string(gauges.databaseWaits));
  text.Family("open_connections", "gauge", "Client connections now open.");
  text.Sample("open_connections", "", std::to_string(metrics.openConnections.load()));
  text.Family("idle_connections", "gauge", "Keep-alive connections now waiting for a request: shed first.");
  text.Sample("idle_connections", "", std::to_string(gauges.connections.idle));
  text.Family("connections_refused_total", "counter", "Connections closed at accept, by the cap they met.");
  // Two samples share one family, told apart by the cap label; their sum is the connections
  // refused at accept.
  text.Sample("connections_refused_total", "cap=\"total\"", std::to_string(gauges.connections.refusedTotal));
  text.Sample("connections_refused_total", "cap=\"per_address\"", std::to_string(gauges.connections.refusedPerAddress));
  text.Family("connections_shed_total", "counter", "Idle keep-alive connections closed to make room.");
  text.Sample("connections_shed_total", "", std::to_string(gauges.connections.shed));
  text.Family("accept_failures_total", "counter", "Accepts that failed for want of file descriptors.");
  text.Sample("accept_failures_total", "", std::to_string(gauges.connections.acceptFailures));
  text.Family("bodies_refused_total", "counter", "Request bodies refused unread: the memory for bodies being read was taken.");
  text.Sample("bodies_refused_total", "", std::to_string(metrics.bodiesRefused.load()));
  text.Family("log_lines_dropped_total", "counter", "Log lines not written: a full log buffer or a failing standard error.");
  text.Sample("log_lines_dropped_total", "", std::to_string(gauges.logLinesDropped));
  text.Family("draining", "gauge", "1 while the server drains after SIGTERM.");
  // A sample's value must be a number, so the flag is written as 1 or 0.
  text.Sample("draining", "", gauges.draining ? "1" : "0");
  return text.Take();
}

}  // namespace web
