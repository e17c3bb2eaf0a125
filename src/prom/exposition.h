// The exposition formats a scraper can ask for: the Prometheus text format 0.0.4 and delimited
// io.prometheus.client.MetricFamily protocol-buffer messages, with gzip on request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "prom/metrics.h"

namespace prom {

enum class Format { Text, ProtoDelimited };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kProtoContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

// The format for an Accept header: delimited protocol buffers when the scraper prefers them,
// otherwise text (also for OpenMetrics, which is not offered).
Format NegotiateFormat(std::string_view accept);
std::string_view ContentType(Format f);

std::string EncodeText(const std::vector<MetricFamily>& families);
std::string EncodeProtoDelimited(const std::vector<MetricFamily>& families);
std::string Encode(const std::vector<MetricFamily>& families, Format f);

// True when an Accept-Encoding header admits gzip (by name or "*", with a weight above 0).
bool AcceptsGzip(std::string_view acceptEncoding);
// The data as one gzip member.
base::Result<std::string> Gzip(std::string_view data);

// A sample value as the text format writes it: shortest round-trip decimal, "+Inf", "-Inf", "NaN".
void AppendFloat(std::string& out, double v);

}  // namespace prom
