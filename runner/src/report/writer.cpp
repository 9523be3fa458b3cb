#include "writer.hpp"

#include "pretty.hpp"

namespace talvo_runner {

std::unique_ptr<ReportWriter> make_writer(Format format, OutputStream& out,
                                          const WriterSettings& settings) {
    switch (format) {
        case Format::Pretty: return report::make_pretty_writer(out, settings);
        // The other formats are not written yet; they report as pretty does.
        case Format::Terse:
        case Format::Json:
        case Format::Junit: return report::make_pretty_writer(out, settings);
    }
    return nullptr;
}

std::unique_ptr<ReportWriter> make_listing_writer(Format format, OutputStream& out) {
    (void)format;
    return report::make_pretty_writer(out, WriterSettings{});
}

}  // namespace talvo_runner
