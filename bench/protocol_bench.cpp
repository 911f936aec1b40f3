// The protocol codecs: the message stream, the customer block, the compressed block and the
// tagged value stream.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/message_catalogue.h"
#include "protocol/order_customer.h"
#include "protocol/packed_block.h"
#include "protocol/value_stream.h"

namespace kevrin {
namespace {

// Times the protocol's encoders and decoders in memory, from whole messages down to single tagged
// values. One sample customer goes into both command factories, and EncodeBench and DecodeBench
// take such a factory, so the message benchmarks share their loops. The remaining benchmarks call
// the customer packing, the compressor and the value stream directly. Inputs are prepared before
// the timed loops, and those that read a stream rewind it at the start of each pass.
TOrderCustomer SampleCustomer() {
  TOrderCustomer c;
  c.CompanyName = u"Аптека Здраве ЕООД";
  c.CompanyAddress = u"гр. Пловдив, ул. Главна 12";
  c.CompanyPhone = u"032 123 456";
  c.CompanyMOL = u"Иван Петров";
  c.CompanyManagerEGN = u"7001011234";
  c.PharmacyNo = u"17";
  c.CompanyLicence = u"РД-01-123/2020";
  c.CompanyTaxNo = u"1234567890";
  c.CompanyBulstat = u"BG123456789";
  c.Password = u"secret-password";
  c.CustomerCode = 17;
  return c;
}

// Sets nothing but the customer, which makes it the small message beside the nomenclature command
// with its 10 KiB of data.
std::unique_ptr<TPharmServerRefreshDataCommand1> RefreshCommand() {
  auto command = std::make_unique<TPharmServerRefreshDataCommand1>();
  command->AssignCustomer(SampleCustomer());
  return command;
}

constexpr size_t kNomDataSize = 10 * 1024;

std::unique_ptr<TPharmServerNomActualizationCommand1> NomActualizationCommand() {
  auto command = std::make_unique<TPharmServerNomActualizationCommand1>();
  command->AssignCustomer(SampleCustomer());
  command->NomObjectType = notSupplier;
  command->NomObjectActualizationType = noatUpdate;
  command->Remark = "Промяна на доставчик";
  command->Data.Assign(bench::TextPayload(kNomDataSize));
  // Has to follow the Assign, because it copies the length that Data has at this moment.
  command->PacketSize = static_cast<int64_t>(command->Data.Size());
  return command;
}

// Builds the command once and encodes it again and again into the same buffer, which the loop does
// not clear. The size left after the last pass is counted for every pass, so the figures rely on
// EncodeMessage starting the message afresh at each call.
template <class Make>
void EncodeBench(benchmark::State& state, Make make) {
  RegisterProtocolClasses();
  auto command = make();
  TMemoryStream buffer;
  for (auto _ : state) {
    EncodeMessage(buffer, *command);
    benchmark::DoNotOptimize(buffer.MutableData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.Size()));
  state.counters["msg_bytes"] = static_cast<double>(buffer.Size());
}

// Encodes the command once and then decodes those same bytes in every pass, so the cost of
// encoding stays out of the timing.
template <class Make>
void DecodeBench(benchmark::State& state, Make make) {
  RegisterProtocolClasses();
  auto command = make();
  TMemoryStream buffer;
  EncodeMessage(buffer, *command);
  // One decode before the loop ends the benchmark early if the wrong class comes back. Only the
  // class name is compared, not the fields.
  if (DecodeMessage(buffer)->ClassName() != command->ClassName()) {
    state.SkipWithError("decoded class differs");
    return;
  }
  for (auto _ : state) {
    // Decoding moves the position forward; without the rewind the second pass would not start at
    // the message.
    buffer.SetPosition(0);
    // The component is destroyed at the end of each pass, so the time includes freeing it as well
    // as building it.
    std::unique_ptr<TComponent> decoded = DecodeMessage(buffer);
    benchmark::DoNotOptimize(decoded.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.Size()));
  state.counters["msg_bytes"] = static_cast<double>(buffer.Size());
}

void BM_EncodeRefreshCommand(benchmark::State& state) {
  EncodeBench(state, RefreshCommand);
}
BENCHMARK(BM_EncodeRefreshCommand);

void BM_DecodeRefreshCommand(benchmark::State& state) {
  DecodeBench(state, RefreshCommand);
}
BENCHMARK(BM_DecodeRefreshCommand);

void BM_EncodeNomActualizationCommand10K(benchmark::State& state) {
  EncodeBench(state, NomActualizationCommand);
}
BENCHMARK(BM_EncodeNomActualizationCommand10K);

void BM_DecodeNomActualizationCommand10K(benchmark::State& state) {
  DecodeBench(state, NomActualizationCommand);
}
BENCHMARK(BM_DecodeNomActualizationCommand10K);

// The credentials text packed into CustomerInfo: 1251 conversion plus one zlib stream.
void BM_AssignCustomer(benchmark::State& state) {
  const TOrderCustomer customer = SampleCustomer();
  TPharmServerRefreshDataCommand1 command;
  for (auto _ : state) {
    // The same command is assigned over and over, so from the second pass on this measures
    // replacing a customer block that is already there.
    command.AssignCustomer(customer);
    benchmark::DoNotOptimize(command.StoredCustomerInfoSize);
  }
}
BENCHMARK(BM_AssignCustomer);

constexpr size_t kBlockSize = 64 * 1024;

// Argument 0: text rows (compressible); 1: noise (the compressor's worst case).
std::string BlockPayload(int64_t kind) {
  // Any argument other than 0 selects the noise.
  return kind == 0 ? bench::TextPayload(kBlockSize) : bench::RandomPayload(kBlockSize);
}

void BM_CompressStream64K(benchmark::State& state) {
  const TMemoryStream source(BlockPayload(state.range(0)));
  TMemoryStream destination;
  for (auto _ : state) {
    // Emptied in each pass, so that packed_bytes is the size of one packed block and not of all
    // passes together.
    destination.Clear();
    CompressStream(source, destination);
    benchmark::DoNotOptimize(destination.MutableData());
  }
  // The rate counts the 65536 bytes going in, not the packed bytes coming out, so the text and
  // noise rows can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
  state.counters["packed_bytes"] = static_cast<double>(destination.Size());
}
BENCHMARK(BM_CompressStream64K)->ArgName("noise")->Arg(0)->Arg(1);

// A block as small as the credentials text: shows the fixed cost of one level-9 zlib stream.
void BM_CompressStream256(benchmark::State& state) {
  const TMemoryStream source(bench::TextPayload(256));
  TMemoryStream destination;
  for (auto _ : state) {
    destination.Clear();
    CompressStream(source, destination);
    benchmark::DoNotOptimize(destination.MutableData());
  }
  state.counters["packed_bytes"] = static_cast<double>(destination.Size());
}
BENCHMARK(BM_CompressStream256);

void BM_DecompressStream64K(benchmark::State& state) {
  const TMemoryStream source(BlockPayload(state.range(0)));
  TMemoryStream packed;
  CompressStream(source, packed);
  TMemoryStream destination;
  for (auto _ : state) {
    // Both streams need resetting: the packed one is read from its start again, and the output is
    // emptied so that it holds a single block for the comparison after the loop.
    packed.SetPosition(0);
    destination.Clear();
    DecompressStream(packed, destination);
    benchmark::DoNotOptimize(destination.MutableData());
  }
  // Compares the last pass only, outside the timing.
  if (destination.Bytes() != source.Bytes()) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}
BENCHMARK(BM_DecompressStream64K)->ArgName("noise")->Arg(0)->Arg(1);

// 1000 values in a repeating mix of ten kinds, as a stored catalogue object holds them.
constexpr int kValueCount = 1000;

// The remainder i % 10 picks the kind, which gives 100 values of each. ReadMixedValues chooses its
// calls by the same remainder, so a change to the order or kinds here must be made there too.
void WriteMixedValues(TQvBinWriter& writer) {
  for (int i = 0; i < kValueCount; ++i) {
    switch (i % 10) {
      case 0:
        // Runs from 0 through 370 (i = 10) up to 36630 (i = 990), so the integers differ widely in
        // size.
        writer.WriteInteger(i * 37);
        break;
      case 1:
        writer.WriteInteger(i);
        break;  // small: the 8-bit form
      case 2:
        // The shift binds tighter than the |, and i stays below 1000, so the bits never overlap: i
        // = 12 gives 2^40 + 12, which needs more than 32 bits.
        writer.WriteInt64(int64_t{1} << 40 | i);
        break;
      case 3:
        writer.WriteString("Аспирин 500 мг табл.");
        break;
      case 4:
        writer.WriteString("ASCII text " + std::to_string(i));
        break;
      case 5:
        // True for one in three of these: i = 5 gives false, i = 15 true, i = 25 false.
        writer.WriteBoolean(i % 3 == 0);
        break;
      case 6:
        writer.WriteFloat(i * 1.25);
        break;
      case 7:
        writer.WriteCurrency(TCurrency{i * 10000 + 5});
        break;
      case 8:
        // An OLE date counts days, so the half is noon and every value falls on another day: i = 8
        // gives 46008.5.
        writer.WriteDate(TDateTime{46000.5 + i});
        break;
      case 9:
        writer.WriteWideString(u"Широк текст");
        break;
    }
  }
}

// Reads back what WriteMixedValues wrote; returns a checksum so nothing is optimised away.
int64_t ReadMixedValues(TQvBinReader& reader) {
  int64_t sum = 0;
  for (int i = 0; i < kValueCount; ++i) {
    switch (i % 10) {
      case 0:
      case 1:
        // Both cases were written with WriteInteger, so one read call serves them whatever the
        // size of the number.
        sum += reader.ReadInteger();
        break;
      case 2:
        sum += reader.ReadInt64();
        break;
      case 3:
      case 4:
        // Only the length enters the sum, but the whole string still has to be read to get it.
        sum += static_cast<int64_t>(reader.ReadString().size());
        break;
      case 5:
        sum += reader.ReadBoolean();
        break;
      case 6:
        sum += static_cast<int64_t>(reader.ReadFloat());
        break;
      case 7:
        sum += reader.ReadCurrency().units;
        break;
      case 8:
        sum += static_cast<int64_t>(reader.ReadDate().ole);
        break;
      case 9:
        sum += static_cast<int64_t>(reader.ReadWideString().size());
        break;
    }
  }
  return sum;
}

void BM_QvBinWriter1000Values(benchmark::State& state) {
  TMemoryStream stream;
  for (auto _ : state) {
    stream.Clear();
    // Made anew in each pass, so the cost of setting up a writer is part of the measured time.
    TQvBinWriter writer(&stream);
    WriteMixedValues(writer);
    benchmark::DoNotOptimize(stream.MutableData());
  }
  state.SetItemsProcessed(state.iterations() * kValueCount);
  state.counters["stream_bytes"] = static_cast<double>(stream.Size());
}
BENCHMARK(BM_QvBinWriter1000Values);

void BM_QvBinReader1000Values(benchmark::State& state) {
  TMemoryStream stream;
  {
    // The inner scope ends the writer before any reading of the stream begins.
    TQvBinWriter writer(&stream);
    WriteMixedValues(writer);
  }
  for (auto _ : state) {
    stream.SetPosition(0);
    TQvBinReader reader(&stream);
    benchmark::DoNotOptimize(ReadMixedValues(reader));
  }
  // The last pass must stop exactly at the end of the stream; bytes left over mean that the
  // reading and writing switches no longer match.
  if (stream.Remaining() != 0) state.SkipWithError("values left unread");
  state.SetItemsProcessed(state.iterations() * kValueCount);
}
BENCHMARK(BM_QvBinReader1000Values);

}  // namespace
}  // namespace kevrin
