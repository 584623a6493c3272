/*
 * Checks the path a signal takes before the reporter handles it: the vocabulary of codes and
 * operations, the mapping of source paths to areas, and the sink that queues signals. The sink
 * tests run no reporter. They put a handle into a configuration themselves, set its running flag,
 * and read the channel to see what was queued. The rule behind most of them is that recording must
 * not wait or fail: when the session is not open, the lock is taken or the queue is full, the
 * signal is dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "desktop/diagnostics/sink.hpp"
#include "desktop/diagnostics/source_modules.hpp"

namespace qm::diagnostics {
namespace {

TEST(DiagnosticVocabulary, WordsRoundTripInTableOrder) {
  // The bounds are written out and inclusive: 17 codes here and 11 operations below. An enumerator
  // added past them is not covered until they are raised.
  for (int v = 0; v <= 16; ++v) {
    const auto code = static_cast<DiagnosticCode>(v);
    auto parsed = parse_diagnostic_code(word(code));
    ASSERT_TRUE(parsed.has_value()) << v;
    EXPECT_EQ(*parsed, code);
  }
  for (int v = 0; v <= 10; ++v) {
    const auto operation = static_cast<DiagnosticOperation>(v);
    auto parsed = parse_diagnostic_operation(word(operation));
    ASSERT_TRUE(parsed.has_value()) << v;
    EXPECT_EQ(*parsed, operation);
  }
  // The round trip would also pass with changed spellings, so a few words are pinned literally.
  EXPECT_EQ(word(DiagnosticCode::RendererUnresponsive), "renderer_unresponsive");
  EXPECT_EQ(word(DiagnosticCode::ChildTimeout), "child_timeout");
  EXPECT_EQ(word(DiagnosticOperation::Notification), "notification");
  EXPECT_EQ(word(DiagnosticComponent::Cli), "cli");
}

TEST(DiagnosticVocabulary, UnknownWordsAreRefusedWithTheValidOnes) {
  // Matching is case-sensitive. The error must quote the refused word and list valid ones in
  // backticks.
  auto code = parse_diagnostic_code("Child_Timeout");
  ASSERT_FALSE(code.has_value());
  EXPECT_NE(code.error().find("Child_Timeout"), std::string::npos);
  EXPECT_NE(code.error().find("`renderer_unresponsive`"), std::string::npos);
  auto operation = parse_diagnostic_operation("");
  ASSERT_FALSE(operation.has_value());
  EXPECT_NE(operation.error().find("`startup`"), std::string::npos);
}

TEST(DiagnosticSourceLabel, MatchesTheThreeFormsExactly) {
  // The indexes rely on the order of the generated table: 0 is the diagnostics module, 1 the
  // supervisor and 3 the shell. Reordering that table breaks these tests.
  const std::string supervisor(generated::kModules[1]);
  // The accepted forms build on one another: the module path, the tray directory before it, then
  // the checkout directory before that.
  const std::string repo = std::string(generated::kTrayDirectory) + "/" + supervisor;
  const std::string absolute = std::string(generated::kCheckoutDirectory) + "/" + repo;
  struct Case {
    std::string path;
    SourceLabel expected;
  };
  std::string backslashed = repo;
  // A path written with backslashes must get the same label as one with slashes.
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  const Case cases[] = {
      {supervisor, {DiagnosticSourceFile::Supervisor, 42}},
      {repo, {DiagnosticSourceFile::Supervisor, 42}},
      {absolute, {DiagnosticSourceFile::Supervisor, 42}},
      {backslashed, {DiagnosticSourceFile::Supervisor, 42}},
      {"extra/" + repo, {}},
      {"/elsewhere/" + repo, {}},
      {repo.substr(1), {}},
      {std::string(generated::kModules[3]), {DiagnosticSourceFile::Shell, 42}},
      {"supervisor/worker.cpp", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_source_label(c.path, 42), c.expected) << c.path;
  }
}

TEST(DiagnosticSourceLabel, TheSinkItselfIsLabelledDiagnostics) {
  // The sink's own file is one of the labelled modules, compiled here by path.
  const SourceLabel label = diagnostic_source_label(
      std::string(generated::kCheckoutDirectory) + "/desktop/" + std::string(generated::kModules[0]), 7);
  EXPECT_EQ(label.file, DiagnosticSourceFile::Diagnostics);
}

TEST(DiagnosticSink, NativeSignalsTakeTheirComponentFromTheCode) {
  // A real location in this test file, used for the calls below; they differ in code and
  // operation.
  const auto here = std::source_location::current();
  EXPECT_EQ(native_signal(DiagnosticCode::ChildTimeout, DiagnosticOperation::Write, here).component,
            DiagnosticComponent::Cli);
  EXPECT_EQ(native_signal(DiagnosticCode::ChildExitFailed, DiagnosticOperation::Write, here).component,
            DiagnosticComponent::Cli);
  EXPECT_EQ(native_signal(DiagnosticCode::WorkerFailed, DiagnosticOperation::Read, here).component,
            DiagnosticComponent::Native);
  EXPECT_EQ(native_signal(DiagnosticCode::ProtocolFailed, DiagnosticOperation::Read, here).component,
            DiagnosticComponent::Native);
  // A test file is no labelled module: no source area, line 0.
  const DiagnosticSignal signal = native_signal(DiagnosticCode::WorkerFailed, DiagnosticOperation::Read, here);
  EXPECT_EQ(signal.source_file, DiagnosticSourceFile::None);
  EXPECT_EQ(signal.source_line, 0U);
  EXPECT_FALSE(signal.exit_code.has_value());
}

TEST(DiagnosticSink, PanicLineNamesTheEnumerators) {
  // A default label prints as None, while a file with a line prints as Some with the pair. The
  // exit code is None in both, and the line ends with a newline.
  EXPECT_EQ(panic_line({}), "[quillmesh-tray] code=Panic operation=Unknown source=None exit_code=None\n");
  EXPECT_EQ(panic_line({DiagnosticSourceFile::Supervisor, 118}),
            "[quillmesh-tray] code=Panic operation=Unknown source=Some((Supervisor, 118)) exit_code=None\n");
}

// Makes signals that differ by `n` alone, carried as the exit code, so tests can tell which ones
// arrived and in what order.
DiagnosticSignal sample(std::uint32_t n) {
  DiagnosticSignal signal;
  signal.code = DiagnosticCode::ChildExitFailed;
  signal.component = DiagnosticComponent::Cli;
  signal.exit_code = static_cast<std::int32_t>(n);
  return signal;
}

TEST(DiagnosticSink, DropsUnlessASessionIsOpen) {
  record_diagnostic_event(nullptr, sample(1));  // no configuration: nothing happens

  DiagnosticsConfig config;
  record_diagnostic_event(&config, sample(1));  // no reporter
  ReporterHandle handle;
  // The configuration gets a copy of the handle, but the copy shares its channel and running flag
  // with the local one. That is how the test can flip the flag and read the queue from outside.
  config.reporter = handle;
  record_diagnostic_event(&config, sample(2));  // reporter not yet running
  EXPECT_EQ(handle.sender->size(), 0U);

  handle.running->store(true);
  record_diagnostic_event(&config, sample(3));
  ASSERT_EQ(handle.sender->size(), 1U);
  auto got = handle.sender->receive();
  ASSERT_TRUE(got.has_value());
  // Receiving sample 3 first also shows that samples 1 and 2 were dropped and not held back.
  EXPECT_EQ(std::get<DiagnosticSignal>(*got), sample(3));

  // A poisoned configuration refuses signals even though the reporter is present and running.
  config.poisoned = true;
  record_diagnostic_event(&config, sample(4));
  EXPECT_EQ(handle.sender->size(), 0U);
  config.poisoned = false;

  handle.sender->close();
  record_diagnostic_event(&config, sample(5));  // receiving end gone
  // On a closed, empty channel `receive` comes back without a value, so this line does not block.
  EXPECT_FALSE(handle.sender->receive().has_value());
}

TEST(DiagnosticSink, TheHundredTwentyNinthQueuedSignalIsDropped) {
  DiagnosticsConfig config;
  ReporterHandle handle;
  handle.running->store(true);
  config.reporter = handle;
  // Nothing receives during the loop, so values 0 to 127 fill the queue and 128 finds it full.
  for (std::uint32_t i = 0; i < 129; ++i) record_diagnostic_event(&config, sample(i));
  EXPECT_EQ(handle.sender->size(), ReporterChannel::kCapacity);
  // Order is kept and the last one is the one that was lost.
  for (std::uint32_t i = 0; i < 128; ++i) {
    auto got = handle.sender->receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<DiagnosticSignal>(*got).exit_code, static_cast<std::int32_t>(i));
  }
  // The short timeout shows the queue is empty after 128 receives; a plain `receive` could block
  // here.
  EXPECT_FALSE(handle.sender->receive_for(std::chrono::milliseconds(1)).has_value());
}

TEST(DiagnosticSinkThreads, AFaultWhileTheSlotLockIsHeldDoesNotHang) {
  DiagnosticsConfig config;
  ReporterHandle handle;
  handle.running->store(true);
  config.reporter = handle;

  // Same thread, as a fault handler running under the lock would.
  {
    std::lock_guard held(config.reporter_lock);
    // Recording under the lock must return and drop the signal. An attempt to wait for the lock
    // would hang the test at this call.
    record_diagnostic_event(&config, sample(1));
  }
  EXPECT_EQ(handle.sender->size(), 0U);

  // Another thread holds the lock (as a stop does while it joins the
  // reporter): recording returns without waiting for it.
  std::atomic<bool> locked{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard held(config.reporter_lock);
    locked = true;
    while (!release) std::this_thread::yield();
  });
  while (!locked) std::this_thread::yield();
  record_diagnostic_event(&config, sample(2));
  // Read while the lock is still held; the check itself waits until the thread has been joined.
  const bool recorded_while_held = handle.sender->size() != 0;
  release = true;
  holder.join();
  EXPECT_FALSE(recorded_while_held);

  // Once the lock is free, recording works again: a signal dropped under contention leaves nothing
  // behind that blocks later ones.
  record_diagnostic_event(&config, sample(3));
  EXPECT_EQ(handle.sender->size(), 1U);
}

TEST(DiagnosticSinkThreads, ManyRecordersNeverExceedTheBound) {
  DiagnosticsConfig config;
  ReporterHandle handle;
  handle.running->store(true);
  config.reporter = handle;
  std::vector<std::thread> threads;
  // Four threads record 800 signals with no receiver, far beyond the capacity.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint32_t i = 0; i < 200; ++i) record_diagnostic_event(&config, sample(i));
    });
  }
  for (auto& thread : threads) thread.join();
  // An exact count would be unreliable, because a recorder that finds the lock taken drops its
  // signal. The bound and at least one success are what can be relied on.
  EXPECT_LE(handle.sender->size(), ReporterChannel::kCapacity);
  EXPECT_GT(handle.sender->size(), 0U);
}

}  // namespace
}  // namespace qm::diagnostics
