// catalogue_generator <catalogue.json> <output.cpp>
// Fails the build with the first rule the catalogue data breaks.
#include "packages/common/models/catalogue/generator/catalogue_generator.h"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: catalogue_generator <catalogue.json> <output.cpp>\n";
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    try {
        std::ifstream in(input);
        if (!in)
            throw qv::Error("cannot read the file");
        const auto data = nlohmann::ordered_json::parse(in);
        const std::string source = qv::catalogue::renderCatalogueSource(data);

        std::ofstream out(output, std::ios::trunc);
        out << source;
        // Flushing here turns a failed open or a full disk into an error while it can still be
        // reported; the stream's destructor would swallow it.
        if (!out.flush())
            throw qv::Error("cannot write " + output);
    } catch (const std::exception &error) {
        std::cerr << "catalogue_generator: error: " << input << ": " << error.what() << "\n";
        // Runs for every failure caught here, even unreadable input, so that no stale or
        // half-written table is left for the build to compile. Unwinding has already closed the
        // output stream.
        std::remove(output.c_str());
        return 1;
    }
    return 0;
}
