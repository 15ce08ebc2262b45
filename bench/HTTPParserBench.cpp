// A large POST arriving in pieces: re-parsing the whole buffer after every read, as a naive
// server would, against the incremental reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "OrinLink/http/HTTPParser.h"

#include "AllocationCounter.h"

namespace {

using orin::HTTPRequest;
using orin::HTTPRequestReader;

struct SplitRequest {
  std::string bytes;
  std::size_t bodyBytes = 0;
  std::vector<std::string_view> reads;
};

// A POST whose head and body together are exactly `totalBytes`, cut into reads of `readBytes`.
SplitRequest splitRequest(std::size_t totalBytes, std::size_t readBytes) {
  const auto head = [](std::size_t bodyBytes) {
    return "POST /v1/generate HTTP/1.1\r\n"
           "Host: 192.168.1.20:38141\r\n"
           "Authorization: Bearer 3q2-7Xb0Qm4hVt9LkP1sZ8cYw6RnJd5E\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(bodyBytes) + "\r\n\r\n";
  };
  // The length's digit count changes the head's size; settles within a few rounds.
  std::size_t bodyBytes = totalBytes;
  while (head(bodyBytes).size() + bodyBytes != totalBytes) {
    bodyBytes = totalBytes - head(bodyBytes).size();
  }
  SplitRequest split{head(bodyBytes) + std::string(bodyBytes, 'x'), bodyBytes, {}};
  const std::string_view all = split.bytes;
  for (std::size_t at = 0; at < all.size(); at += readBytes) {
    split.reads.push_back(all.substr(at, readBytes));
  }
  return split;
}

SplitRequest splitRequest(const benchmark::State& state) {
  return splitRequest(static_cast<std::size_t>(state.range(0)),
                      static_cast<std::size_t>(state.range(1)));
}

void finish(benchmark::State& state, const SplitRequest& split, std::size_t lastBodyBytes,
            const orin::bench::Allocations& before) {
  orin::bench::reportAllocations(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(split.bytes.size()));
  if (lastBodyBytes != split.bodyBytes) state.SkipWithError("the request did not complete");
}

void BM_HTTPNaiveReparse(benchmark::State& state) {
  const SplitRequest split = splitRequest(state);
  std::size_t lastBodyBytes = 0;
  const auto before = orin::bench::allocations();
  for (auto _ : state) {
    std::string buffer;
    std::optional<HTTPRequest> request;
    for (const std::string_view read : split.reads) {
      buffer.append(read);
      request = orin::HTTPParser::parse(buffer);
      if (request && orin::hasCompleteBody(*request, buffer)) break;
    }
    lastBodyBytes = request ? request->body.size() : 0;
    benchmark::DoNotOptimize(request);
  }
  finish(state, split, lastBodyBytes, before);
}

void BM_HTTPIncrementalReader(benchmark::State& state) {
  const SplitRequest split = splitRequest(state);
  std::size_t lastBodyBytes = 0;
  const auto before = orin::bench::allocations();
  for (auto _ : state) {
    HTTPRequestReader reader;
    for (const std::string_view read : split.reads) {
      if (reader.append(read) != HTTPRequestReader::Status::needMore) break;
    }
    HTTPRequest request = reader.take();
    lastBodyBytes = request.body.size();
    benchmark::DoNotOptimize(request);
  }
  finish(state, split, lastBodyBytes, before);
}

// The largest request the server accepts, in 1 MiB, 64 KiB and TCP-segment reads; and a quarter
// of it in segments, so that the growth with size shows (4x for linear, 16x for quadratic).
void requestShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "read"});
  const std::int64_t largest = HTTPRequestReader::maxBufferedBytes;
  b->Args({largest, 1 << 20});
  b->Args({largest, 64 << 10});
  b->Args({largest, 1460});
  b->Args({largest / 4, 1460});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_HTTPNaiveReparse)->Apply(requestShapes);
BENCHMARK(BM_HTTPIncrementalReader)->Apply(requestShapes);

}  // namespace
