#pragma once

// The configuration of the tests' own session buses. A session bus as the machine
// configures it starts whatever service the machine has installed when a program asks
// for it: a keyring daemon whose first use waits on a dialog for a new keyring's
// password, a wallet, a settings daemon writing into the real home. The tests' buses
// start only the accessibility bus, as on a bare machine, so that the programs under
// test find no keychain wherever the tests run.

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::test {

// Writes the configuration (and its one service) into `folder`; the configuration's
// path, empty when it could not be written.
inline std::string writeSessionBusConfig(const std::filesystem::path &folder)
{
    std::error_code failed;
    const std::filesystem::path services = folder / "services";
    std::filesystem::create_directories(services, failed);
    if (failed) {
        return {};
    }
    std::ofstream(services / "org.a11y.Bus.service") << "[D-BUS Service]\nName=org.a11y.Bus\n"
                                                         "Exec=/usr/libexec/at-spi-bus-launcher\n";
    const std::filesystem::path config = folder / "session.conf";
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << services.string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    out.close();
    return out ? config.string() : std::string();
}

} // namespace qv::test
