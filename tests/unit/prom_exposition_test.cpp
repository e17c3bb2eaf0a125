// Exposition checked by real clients: promtool reads the text format, protoc decodes the
// protocol-buffer format against the exposition .proto, gzip -d unpacks compressed scrapes.
// Also the Accept negotiation and the scrape handler's own instruments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "prom/exposition.h"
#include "prom/handler.h"
#include "prom/metrics.h"
#include "prom/process_collector.h"
#include "prom/registry.h"
#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

using promtest::Exposition;
using promtest::ProtoNode;

// Prometheus 2.x sends these Accept headers: the default, and the one with protocol buffers first
// (native histograms enabled).
constexpr const char* kPrometheusAccept =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
constexpr const char* kPrometheusProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

// A registry with every kind of family and the awkward values: escapes, UTF-8, special floats.
struct Fixture {
  prom::Registry reg;
  // The instruments are shared pointers local to this constructor. The registry keeps them alive
  // afterwards, so tests see their final values through it. The expected numbers in the tests
  // below depend on the values set here.
  Fixture() {
    // A backslash and a line feed in help text must be escaped in the text format, or the HELP
    // line would break in two.
    auto c = prom::NewCounter("fx_events_total", "Events with \\ and\nnewline.");
    auto cv = prom::NewCounterVec("fx_requests_total", "Requests by code.", "code");
    auto g = prom::NewGauge("fx_temperature_celsius", "A gauge.");
    auto gv = prom::NewGaugeVec("fx_values", "Special values.", "kind");
    // The bounds leave out +Inf; the exported series have that bucket all the same.
    auto h = prom::NewHistogram("fx_latency_seconds", "Latency.", {0.01, 0.1, 1, 2.5});
    auto hv = prom::NewHistogramVec("fx_size_bytes", "Sizes.", "path", {100, 1000});
    // The element type is spelled out because the shared pointers point to different classes. The
    // process collector adds live values that change from one gathering to the next, which matters
    // to tests that compare two outputs.
    for (auto x :
         std::vector<std::shared_ptr<prom::Collector>>{c, cv, g, gv, h, hv, prom::NewProcessCollector()})
      reg.MustRegister(x);
    c->Add(3);
    cv->With("200").Add(7);
    cv->With("500").Inc();
    g->Set(-12.75);
    // The text format spells these values +Inf, -Inf and NaN. The tiny and huge ones below are
    // likely to need an exponent and must read back as the same double.
    const double inf = std::numeric_limits<double>::infinity();
    gv->With("pos_inf").Set(inf);
    gv->With("neg_inf").Set(-inf);
    gv->With("nan").Set(std::nan(""));
    gv->With("tiny").Set(1e-9);
    gv->With("huge").Set(1e22);
    // The quote, backslash and line feed all need escaping inside a label value, while the
    // two-byte UTF-8 character must come through unchanged.
    gv->With("quote \" back \\ nl \n utf8 \xc3\xa9").Set(1);
    // An observation equal to a bound belongs to that bucket. With 0.01, 0.3 and 12 the cumulative
    // counts are 1 for le 0.01, 1 for 0.1, 2 for 1, 2 for 2.5 and 3 for +Inf.
    h->Observe(0.01);
    h->Observe(0.3);
    h->Observe(12);
    // One observation lands below the lowest bound and, on the other path, one above the highest,
    // so "/b" has 0 in both finite buckets and 1 in +Inf.
    hv->With("/a").Observe(50);
    hv->With("/b").Observe(5000);
  }
};

// Returns what promtool printed and puts its exit code in *code. The file name is the same on each
// call, so a later call in the same directory replaces the earlier text.
std::string runPromtool(const testsupport::TempDir& dir, std::string_view text, int* code) {
  std::string path = dir.file("metrics.txt");
  promtest::WriteFile(path, text);
  auto r = promtest::Run("promtool check metrics < " + promtest::Quote(path));
  *code = r.exitCode;
  return r.output;
}

// Decodes each delimited message with protoc and reads the families back as series, the way
// Prometheus turns protocol-buffer histograms into _bucket, _sum and _count series.
Exposition decodeProto(const testsupport::TempDir& dir, std::string_view body,
                       std::vector<ProtoNode>* nodes) {
  Exposition e;
  std::vector<std::string> msgs;
  // On failure the function returns early with error set and just the families read so far, so
  // callers must check error before trusting the series.
  if (!promtest::SplitDelimited(body, msgs)) {
    e.error = "broken length framing";
    return e;
  }
  std::string protoDir = promtest::ProtoDir();
  for (size_t i = 0; i < msgs.size(); i++) {
    std::string path = dir.file("family" + std::to_string(i) + ".bin");
    promtest::WriteFile(path, msgs[i]);
    // protoc reads one message from standard input and prints it as text, using the schema for
    // field names; a field the schema lacks is printed by its number.
    auto r =
        promtest::Run("protoc --decode=io.prometheus.client.MetricFamily -I " + promtest::Quote(protoDir) +
                      " " + promtest::Quote(protoDir + "/metrics.proto") + " < " + promtest::Quote(path));
    if (r.exitCode != 0) {
      e.error = "protoc: " + r.output;
      return e;
    }
    std::istringstream in(r.output);
    ProtoNode f = promtest::ParseProtoText(in);
    // Callers that want just the series pass null.
    if (nodes) nodes->push_back(f);
    std::string name = promtest::ProtoString(f.Get("name"));
    // protoc prints strings quoted and enum values as bare words, so name and help go through
    // ProtoString and the type does not.
    std::string type = f.Get("type");
    // COUNTER becomes counter, which matches the TYPE line of the text format and is also the name
    // of the child message that holds the value. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    e.order.push_back(name);
    e.families[name] = {promtest::ProtoString(f.Get("help")), type};
    for (const ProtoNode* m : f.Children("metric")) {
      std::map<std::string, std::string> labels;
      for (const ProtoNode* l : m->Children("label"))
        labels[promtest::ProtoString(l->Get("name"))] = promtest::ProtoString(l->Get("value"));
      if (type != "histogram") {
        // A metric carries its value in a child named after the family's type, so anything but
        // exactly one such child means that the type and the value disagree.
        auto v = m->Children(type);
        if (v.size() != 1) {
          e.error = "no " + type + " value in " + name;
          return e;
        }
        e.series[promtest::SeriesKey(name, labels)] = promtest::ParseValue(v[0]->Get("value"));
        continue;
      }
      // at() throws when a histogram family has a metric without a histogram, which gtest reports
      // as a failure.
      const ProtoNode* h = m->Children("histogram").at(0);
      double count = promtest::ParseValue(h->Get("sample_count"));
      bool sawInf = false;
      for (const ProtoNode* b : h->Children("bucket")) {
        double bound = promtest::ParseValue(b->Get("upper_bound"));
        std::string le;
        // The bound arrives as a number but is part of the series key as text. The library's own
        // formatter is used so that 2.5 is spelled as in the text output; a different spelling
        // would make a different key.
        prom::AppendFloat(le, bound);
        sawInf = sawInf || std::isinf(bound);
        // Works on a copy, because le belongs to the bucket series and must not reach _sum and
        // _count below.
        auto bl = labels;
        bl["le"] = le;
        e.series[promtest::SeriesKey(name + "_bucket", bl)] =
            promtest::ParseValue(b->Get("cumulative_count"));
      }
      // A message may leave out the +Inf bucket, since each observation falls in it and it
      // therefore equals the sample count. The text format writes it out, so it is filled in here:
      // 3 for fx_latency_seconds.
      if (!sawInf) {
        auto bl = labels;
        bl["le"] = "+Inf";
        e.series[promtest::SeriesKey(name + "_bucket", bl)] = count;
      }
      e.series[promtest::SeriesKey(name + "_sum", labels)] = promtest::ParseValue(h->Get("sample_sum"));
      e.series[promtest::SeriesKey(name + "_count", labels)] = count;
    }
  }
  return e;
}

// An ASSERT in here ends this function but not the test that called it. Equal sizes plus finding
// each key of one side in the other proves that both hold the same series.
void expectSameSeries(const Exposition& a, const Exposition& b) {
  EXPECT_EQ(a.order, b.order);
  for (const auto& [name, f] : a.families) {
    ASSERT_TRUE(b.families.contains(name)) << name;
    EXPECT_EQ(f.help, b.families.at(name).help) << name;
    EXPECT_EQ(f.type, b.families.at(name).type) << name;
  }
  ASSERT_EQ(a.series.size(), b.series.size());
  for (const auto& [k, v] : a.series) {
    ASSERT_TRUE(b.series.contains(k)) << k;
    double w = b.series.at(k);
    // NaN differs from itself, so the fixture's nan series would fail a plain comparison.
    if (std::isnan(v))
      EXPECT_TRUE(std::isnan(w)) << k;
    else
      EXPECT_EQ(v, w) << k;
  }
}

TEST(PromExposition, PromtoolAcceptsTheTextFormat) {
  testsupport::TempDir dir;
  Fixture fx;
  std::string text = prom::EncodeText(fx.reg.Gather());
  // Starts as a failing value, so that code can be 0 only if promtool reported it.
  int code = -1;
  std::string out = runPromtool(dir, text, &code);
  EXPECT_EQ(code, 0) << out << "\n" << text;
  EXPECT_EQ(out, "");
  // The process counters are typed counter; promtool would flag a _total name on anything else.
  auto parsed = promtest::ParseText(text);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.families["process_cpu_seconds_total"].type, "counter");
  EXPECT_EQ(parsed.families["process_network_receive_bytes_total"].type, "counter");
  EXPECT_EQ(parsed.families["process_network_transmit_bytes_total"].type, "counter");
}

TEST(PromExposition, PromtoolRejectsWhatItShould) {
  // Guards the check above: a broken exposition does fail.
  testsupport::TempDir dir;
  int code = -1;
  // The label value opens a quote that is not closed, so the sample line cannot be parsed.
  runPromtool(dir, "# TYPE x_total gauge\nx_total{a=\"b} 1\n", &code);
  EXPECT_NE(code, 0);
}

TEST(PromExposition, ProtocDecodesTheSameSeriesAsTheText) {
  testsupport::TempDir dir;
  Fixture fx;
  // Both encoders get the same snapshot. Gathering twice would let process values such as CPU time
  // move between the two and break the exact comparison.
  auto fams = fx.reg.Gather();
  std::vector<ProtoNode> nodes;
  Exposition fromProto = decodeProto(dir, prom::EncodeProtoDelimited(fams), &nodes);
  ASSERT_EQ(fromProto.error, "");
  Exposition fromText = promtest::ParseText(prom::EncodeText(fams));
  ASSERT_EQ(fromText.error, "");
  expectSameSeries(fromText, fromProto);

  for (const ProtoNode& f : nodes) {
    // Every field is one the schema knows (protoc prints unknown ones by number).
    for (const auto& [k, v] : f.scalars) EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(k[0]))) << k;
    for (const ProtoNode* m : f.Children("metric")) {
      // Families of other types have no such child, so the loop body is skipped for them.
      for (const ProtoNode* h : m->Children("histogram")) {
        // Classic histograms only: any native field makes Prometheus drop the _bucket series.
        for (const auto& [k, v] : h->scalars)
          EXPECT_TRUE(k == "sample_count" || k == "sample_sum")
              << promtest::ProtoString(f.Get("name")) << ": " << k;
        // The parts of a native histogram that are messages of their own, such as spans, would
        // show up here as further children.
        for (const auto& [k, v] : h->children) EXPECT_EQ(k, "bucket");
      }
    }
  }
}

TEST(PromExposition, NegotiatesTheFormatFromAccept) {
  // The highest q among the offered formats wins, and parameters must match too: protocol buffers
  // at 0.2 beat the wildcard at 0.1, but lose at 0.3 to text at 0.9. Text version 1.0.0 is not
  // offered, so protocol buffers win there at 0.5. Type and parameter names ignore case, and a
  // value may be quoted. Where nothing offered is acceptable, as with application/json, the result
  // is text and not a refusal.
  struct Case {
    const char* accept;
    prom::Format want;
  } cases[] = {
      {"", prom::Format::Text},
      {kPrometheusAccept, prom::Format::Text},  // OpenMetrics preferred, but not offered
      {kPrometheusProtoAccept, prom::Format::ProtoDelimited},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       prom::Format::ProtoDelimited},
      {"Application/Vnd.Google.Protobuf;Proto=\"io.prometheus.client.MetricFamily\";Encoding=delimited",
       prom::Format::ProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       prom::Format::Text},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", prom::Format::Text},
      {"text/plain;version=0.0.4;q=0.9,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.3",
       prom::Format::Text},
      {"*/*;q=0.1,application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.2",
       prom::Format::ProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0",
       prom::Format::Text},
      {"text/plain;version=1.0.0,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.5",
       prom::Format::ProtoDelimited},
      {"*/*", prom::Format::Text},
      {"application/json", prom::Format::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(prom::NegotiateFormat(c.accept), c.want) << c.accept;
}

TEST(PromExposition, AcceptsGzipOnlyWhenAllowed) {
  // A q of 0, however many decimals it has, forbids the coding. An entry naming gzip outranks the
  // wildcard, so "gzip;q=0, *" refuses although * alone accepts. An empty header means no
  // compression.
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},           {"GZIP", true},      {"x-gzip", true},
      {"br, gzip;q=0.5", true}, {"*", true},         {"", false},
      {"deflate, br", false},   {"gzip;q=0", false}, {"*;q=0", false},
      {"gzip;q=0, *", false},   {"identity", false}, {"gzip ; q=0.000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prom::AcceptsGzip(c.header), c.want) << c.header;
}

// Sends one GET through the handler and leaves status, headers and body in w. The headers are a
// list of pairs, not a map, so that a test can send the same name twice.
void scrape(const net::Handler& h, promtest::RecordingWriter& w,
            std::vector<std::pair<std::string, std::string>> headers) {
  net::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  h(w, r);
}

// Cuts from the first match up to and including the next line feed, and returns the text unchanged
// if there is no match. The prefix should include the label part: HELP and TYPE lines contain the
// bare metric name and come earlier in the text.
std::string withoutLine(std::string text, std::string_view prefix) {
  size_t p = text.find(prefix);
  if (p != std::string::npos) text.erase(p, text.find('\n', p) - p + 1);
  return text;
}

TEST(PromHandler, AnswersPrometheusDefaultAcceptWithTextThatPromtoolAccepts) {
  testsupport::TempDir dir;
  Fixture fx;
  auto h = prom::MetricsHandler(fx.reg);
  promtest::RecordingWriter w;
  scrape(h, w, {{"Accept", kPrometheusAccept}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The request had no Accept-Encoding, so the body must arrive uncompressed.
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  int code = -1;
  std::string out = runPromtool(dir, w.body, &code);
  EXPECT_EQ(code, 0) << out;
  auto e = promtest::ParseText(w.body);
  // The scrape sees itself in flight; the counter counts it after it is answered.
  EXPECT_EQ(e.series["promhttp_metric_handler_requests_in_flight"], 1);
  EXPECT_EQ(e.series["promhttp_metric_handler_requests_total{code=\"200\"}"], 0);
  // The fixture's own counter shows that the handler serves the registry it was given, next to the
  // instruments it adds itself.
  EXPECT_EQ(e.series["fx_events_total"], 3);
}

TEST(PromHandler, AnswersProtocolBuffersWithTheFullContentType) {
  testsupport::TempDir dir;
  Fixture fx;
  auto h = prom::MetricsHandler(fx.reg);
  promtest::RecordingWriter w;
  scrape(h, w, {{"Accept", kPrometheusProtoAccept}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  Exposition e = decodeProto(dir, w.body, nullptr);
  ASSERT_EQ(e.error, "");
  EXPECT_EQ(e.series["fx_latency_seconds_bucket{le=\"0.01\"}"], 1);
  // The three observations of the fixture, including the 12 that lies above the largest finite
  // bound.
  EXPECT_EQ(e.series["fx_latency_seconds_bucket{le=\"+Inf\"}"], 3);
  EXPECT_EQ(e.families["promhttp_metric_handler_requests_total"].type, "counter");
}

TEST(PromHandler, GzipDecompressesToTheSameText) {
  testsupport::TempDir dir;
  // Two scrapes are compared line by line below, so this registry goes without the process
  // collector, whose values could change in between.
  prom::Registry reg;
  auto g = prom::NewGaugeVec("g", "A gauge.", "k");
  reg.MustRegister(g);
  // Two hundred similar lines give a body large enough for compression to show clearly in the size
  // check below.
  for (int i = 0; i < 200; i++) g->With("value_" + std::to_string(i)).Set(i * 1.5);
  auto h = prom::MetricsHandler(reg);

  promtest::RecordingWriter zw;
  scrape(h, zw, {{"Accept", kPrometheusAccept}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zw.status, 200);
  EXPECT_EQ(zw.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(zw.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(zw.headers.Get("Vary"), "Accept-Encoding");
  std::string gz = dir.file("body.gz");
  promtest::WriteFile(gz, zw.body);
  // Unpacking with the gzip program checks the stream independently of the library that made it.
  auto unzipped = promtest::Run("gzip -dc < " + promtest::Quote(gz));
  ASSERT_EQ(unzipped.exitCode, 0) << unzipped.output;
  EXPECT_LT(zw.body.size(), unzipped.output.size() / 3);

  promtest::RecordingWriter w;
  // gzip is ruled out by q=0 and br is not offered, so the answer must be uncompressed.
  scrape(h, w, {{"Accept", kPrometheusAccept}, {"Accept-Encoding", "gzip;q=0, br"}});
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  // The two scrapes differ only in the count of scrapes answered before each.
  const char* counted = "promhttp_metric_handler_requests_total{code=\"200\"}";
  EXPECT_EQ(withoutLine(unzipped.output, counted), withoutLine(w.body, counted));
  // A scrape is counted after its answer is built: the first therefore reports 0, and the second
  // reports 1 for the first.
  EXPECT_EQ(promtest::ParseText(unzipped.output).series[counted], 0);
  EXPECT_EQ(promtest::ParseText(w.body).series[counted], 1);
}

TEST(PromHandler, OwnInstrumentsExistFromTheStartAndCountScrapes) {
  prom::Registry reg;
  auto h = prom::MetricsHandler(reg);
  // Gathers straight from the registry, past the handler, so this look does not count as a scrape.
  auto before = promtest::ParseText(prom::EncodeText(reg.Gather()));
  EXPECT_EQ(before.families["promhttp_metric_handler_requests_total"].help,
            "Total number of scrapes by HTTP status code.");
  EXPECT_EQ(before.families["promhttp_metric_handler_requests_in_flight"].help,
            "Current number of scrapes being served.");
  EXPECT_EQ(before.families["promhttp_metric_handler_requests_in_flight"].type, "gauge");
  // Looks up with at(), which throws on a missing series, where operator[] would give the expected
  // 0 and hide the absence.
  for (const char* code : {"200", "500", "503"})
    EXPECT_EQ(before.series.at(std::string("promhttp_metric_handler_requests_total{code=\"") + code + "\"}"),
              0);

  // A second handler on the same registry shares the instruments instead of failing.
  auto h2 = prom::MetricsHandler(reg);
  // Two scrapes through the first handler and one through the second must add up to 3 in the
  // shared counter.
  for (int i = 0; i < 2; i++) {
    promtest::RecordingWriter w;
    scrape(h, w, {});
  }
  promtest::RecordingWriter w;
  // Sends Accept as two separate header lines, one of them naming a type that is not offered; the
  // scrape must still count as a 200.
  scrape(h2, w, {{"Accept", "text/plain"}, {"Accept", "application/json"}});
  auto after = promtest::ParseText(prom::EncodeText(reg.Gather()));
  EXPECT_EQ(after.series["promhttp_metric_handler_requests_total{code=\"200\"}"], 3);
  EXPECT_EQ(after.series["promhttp_metric_handler_requests_total{code=\"500\"}"], 0);
  // The gauge is back at 0 once the answers are done. During a scrape it would read 1, as the
  // default Accept test shows.
  EXPECT_EQ(after.series["promhttp_metric_handler_requests_in_flight"], 0);
}

TEST(PromHandler, AnswersEveryMethod) {
  prom::Registry reg;
  auto h = prom::MetricsHandler(reg);
  for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
    promtest::RecordingWriter w;
    net::Request r;
    r.method = method;
    r.target = r.path = "/metrics";
    h(w, r);
    EXPECT_EQ(w.status, 200) << method;
    // The body is expected for HEAD as well: the handler writes the same answer whatever the
    // method is.
    EXPECT_NE(w.body.find("promhttp_metric_handler_requests_total"), std::string::npos) << method;
  }
}

}  // namespace
