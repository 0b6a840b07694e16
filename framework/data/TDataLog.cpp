/*
 * Warning and Error pass their line to Write, which hands it to the process-wide sink, or to
 * stderr when none is set.
 */
#include "data/TDataLog.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace data {
namespace {

std::mutex sinkMutex;
std::shared_ptr<const TDataLog::Sink> sink;

}  // namespace

void TDataLog::SetSink(Sink newSink) {
  std::lock_guard lock(sinkMutex);
  sink = newSink ? std::make_shared<const Sink>(std::move(newSink)) : nullptr;
}

void TDataLog::Warning(std::string_view line) { Write(Level::Warning, line); }

void TDataLog::Error(std::string_view line) { Write(Level::Error, line); }

void TDataLog::Write(Level level, std::string_view line) {
  std::shared_ptr<const Sink> current;
  {
    // The lock covers only the pointer copy, so a sink may itself log or call SetSink, and one
    // replaced meanwhile lives until its call returns.
    std::lock_guard lock(sinkMutex);
    current = sink;
  }
  if (current) {
    (*current)(level, line);
    return;
  }
  std::fprintf(stderr, "%s %.*s\n", level == Level::Error ? "ERROR" : "WARN ", static_cast<int>(line.size()),
               line.data());
}

}  // namespace data
