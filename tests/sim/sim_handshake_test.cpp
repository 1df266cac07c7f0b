// The autobaud handshake, the echo, and how the chip takes its lines.
#include "sim_test_support.h"

using simtest::test_chip;

namespace {

// One step of a scripted dialogue: the bytes the host sends and the exact bytes that must come
// back, with "" standing for silence. Both are borrowed pointers, so the strings behind them must
// outlive the script that holds them.
struct exchange {
    const char *send;
    const char *expect;
};

// Plays the steps in order on the same chip, so each one starts from the state the one before it
// left: a half-sent line stays pending and a lost handshake stays lost. A mismatch is recorded
// without stopping, so one early failure can bring later ones with it; the first reported is the
// one to read.
void run_script(test_chip *t, const std::vector<exchange> &script) {
    for (const exchange &step : script) {
        EXPECT_EQ(t->send(step.send), step.expect) << "after sending '" << step.send << "'";
    }
}

// Every echo form, as a boot ROM with echo on sends back a line that ends in
// CR LF: A the whole line, then the answer; B the text and CR, the answer at
// once, never the LF; C as B, the LF after the answer (also after "A 0"'s,
// which switched echo off), as a lone LF is echoed; bare the text alone.
const struct {
    const char *name;
    sim_echo_form form;
    sim_lone_lf lone_lf;
} every_form[] = {
    {"A", SIM_ECHO_A, SIM_LONE_LF_LF},
    {"B", SIM_ECHO_B, SIM_LONE_LF_LF},
    {"C", SIM_ECHO_C, SIM_LONE_LF_LF},
    {"C, lone LF as CR LF", SIM_ECHO_C, SIM_LONE_LF_CRLF},
    {"C, lone LF as LF LF", SIM_ECHO_C, SIM_LONE_LF_LFLF},
    {"bare", SIM_ECHO_BARE, SIM_LONE_LF_LF},
};

// Changes just the two echo settings and leaves the rest of the configuration at its defaults, so
// that a test differs from the default chip in its echo alone.
sim_chip_config in_form(sim_echo_form form, sim_lone_lf lone_lf = SIM_LONE_LF_LF) {
    sim_chip_config config;
    config.echo_form = form;
    config.lone_lf = lone_lf;
    return config;
}

TEST(sim_handshake, answers_each_step_and_echoes_until_echo_is_off) {
    for (const auto &f : every_form) {
        SCOPED_TRACE(f.name);
        test_chip t(in_form(f.form, f.lone_lf));
        // The chip says nothing by itself after power-on; the first bytes come as the answer to
        // "?".
        EXPECT_EQ(t.power_on(), "");
        EXPECT_EQ(t.send("?"), "Synchronized\r\n");
        EXPECT_EQ(t.send("Synchronized\r\n"), t.echoed("Synchronized", "OK\r\n"));
        EXPECT_EQ(t.send("12000\r\n"), t.echoed("12000", "OK\r\n"));
        EXPECT_EQ(t.send("J\r\n"), t.echoed("J", "0\r\n624955435\r\n"));
        // The command that switches echo off is itself still echoed, because its text arrives
        // while echo is on. The J after it comes back as its answer alone.
        EXPECT_EQ(t.send("A 0\r\n"), t.echoed("A 0", "0\r\n"));
        EXPECT_EQ(t.send("J\r\n"), "0\r\n624955435\r\n");
        // The mirror case: "A 1" arrives while echo is off, so just its status returns, and the
        // echo starts with the K that follows.
        EXPECT_EQ(t.send("A 1\r\n"), "0\r\n");
        EXPECT_EQ(t.send("K\r\n"), t.echoed("K", "0\r\n1\r\n7\r\n"));
        EXPECT_EQ(t.chip.anomalies.count, 0u) << t.anomalies();
    }
}

// A line ended by LF alone is taken at the LF in every form, and its LF
// echoed as the chip echoes a lone LF; the bare echo leaves it out.
TEST(sim_handshake, echoes_a_lone_lf_as_the_chip_does) {
    const struct {
        sim_echo_form form;
        sim_lone_lf lone_lf;
        const char *echo;
    } cases[] = {
        {SIM_ECHO_A, SIM_LONE_LF_LF, "\n"},     {SIM_ECHO_A, SIM_LONE_LF_CRLF, "\r\n"},
        {SIM_ECHO_B, SIM_LONE_LF_LF, "\n"},     {SIM_ECHO_B, SIM_LONE_LF_CRLF, "\r\n"},
        {SIM_ECHO_B, SIM_LONE_LF_LFLF, "\n\n"}, {SIM_ECHO_C, SIM_LONE_LF_LFLF, "\n\n"},
        {SIM_ECHO_BARE, SIM_LONE_LF_CRLF, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.form) + " " + std::to_string(c.lone_lf));
        test_chip t(in_form(c.form, c.lone_lf));
        t.power_on();
        // A std::string, because the literals below are joined to it with +, which two plain
        // character pointers do not allow.
        const std::string lf = c.echo;
        // The c_str() pointers belong to temporary strings that live until the end of this whole
        // call, which is long enough for run_script. Moving the list into a variable first would
        // leave them dangling. For form C with LF LF, "Synchronized\n" must bring
        // "Synchronized\n\nOK\r\n".
        run_script(&t, {
                           {"?", "Synchronized\r\n"},
                           {"Synchronized\n", ("Synchronized" + lf + "OK\r\n").c_str()},
                           {"12000\n", ("12000" + lf + "OK\r\n").c_str()},
                           {"A 0\n", ("A 0" + lf + "0\r\n").c_str()},
                           {"J\n", "0\r\n624955435\r\n"},
                       });
    }
}

// The manual's rule: an empty line, or a CR or LF more, is ignored, not
// taken for a wrong answer, at every step of the handshake and in every form.
TEST(sim_handshake, passes_over_empty_lines_and_stray_line_ends_in_every_form) {
    for (const auto &f : every_form) {
        SCOPED_TRACE(f.name);
        for (const char *stray : {"\r", "\n", "\r\n", "\n\r\n\r"}) {
            SCOPED_TRACE(printable(stray));
            test_chip t(in_form(f.form, f.lone_lf));
            t.power_on();
            EXPECT_EQ(t.send(stray), "") << "waiting for ?";
            t.send("?");
            for (const char *line : {"Synchronized", "12000"}) {
                // The result is dropped on purpose: echo is still on here, so what comes back for
                // a stray line end depends on the form.
                t.send(stray);
                // Searches for the OK instead of comparing the whole answer, since the echo in
                // front of it varies with the form. Had the stray bytes counted as a wrong answer,
                // the chip would be back in autobaud and no OK would come.
                EXPECT_EQ(t.send(std::string(line) + "\r\n").find("OK\r\n") != std::string::npos,
                          true)
                    << line;
            }
            t.send(stray);
            t.send("A 0\r\n");
            // The reply to "A 0" is not compared; the chip's own state shows that the handshake
            // was completed and the command obeyed.
            EXPECT_EQ(t.state("handshake"), "done");
            EXPECT_EQ(t.state("echo"), "off");
            EXPECT_EQ(t.chip.anomalies.count, 0u) << t.anomalies();
        }
    }
}

TEST(sim_handshake, ignores_noise_before_the_question_mark_and_echoes_byte_by_byte) {
    test_chip a(in_form(SIM_ECHO_A));
    a.power_on();
    // Bytes before "?" are neither echoed nor kept. After it each piece is echoed as it arrives,
    // without waiting for the end of the line, and form A holds the OK back until the LF.
    run_script(&a, {
                       {"\r\nxyz", ""},
                       {"?", "Synchronized\r\n"},
                       {"Sync", "Sync"},
                       {"hronized\r", "hronized\r"},
                       {"\n", "\nOK\r\n"},
                   });
    // Form B answers at the CR.
    test_chip b(in_form(SIM_ECHO_B));
    b.power_on();
    // The same bytes as above, but the OK already follows the CR, and the LF that comes after
    // brings neither an echo nor a second answer.
    run_script(&b, {
                       {"\r\nxyz", ""},
                       {"?", "Synchronized\r\n"},
                       {"Sync", "Sync"},
                       {"hronized\r", "hronized\rOK\r\n"},
                       {"\n", ""},
                   });
}

TEST(sim_handshake, a_wrong_synchronized_line_sends_the_chip_back_to_autobaud) {
    test_chip t(in_form(SIM_ECHO_A));
    t.power_on();
    // "Synchronised" with an s is echoed, but no OK follows. The correct spelling then meets
    // silence, without even an echo, because the chip is waiting for "?" again; a new "?" starts
    // the handshake over.
    run_script(&t, {
                       {"?", "Synchronized\r\n"},
                       {"Synchronised\r\n", "Synchronised\r\n"},
                       {"Synchronized\r\n", ""},
                       {"?", "Synchronized\r\n"},
                       {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                   });
}

TEST(sim_handshake, a_synchronised_chip_takes_the_question_mark_as_a_command_line) {
    test_chip t;
    t.isp();
    // With echo off the "?" is silently held as the start of a line, and the CR LF completes it,
    // giving status 1. The second "?" joins the text after it into the single line
    // "?Synchronized", hence one status 1 and not two.
    run_script(&t, {
                       {"?", ""},
                       {"\r\n", "1\r\n"},
                       {"?", ""},
                       {"Synchronized\r\n", "1\r\n"},
                   });
    // A reset takes the chip back to the point where "?" is answered at once, without a line end.
    t.reset();
    EXPECT_EQ(t.send("?"), "Synchronized\r\n");
}

TEST(sim_handshake, a_synchronised_chip_with_echo_on_echoes_the_question_mark) {
    for (const auto &f : every_form) {
        SCOPED_TRACE(f.name);
        test_chip t(in_form(f.form, f.lone_lf));
        t.power_on();
        EXPECT_EQ(t.send("?"), "Synchronized\r\n");
        EXPECT_EQ(t.send("Synchronized\r\n"), t.echoed("Synchronized", "OK\r\n"));
        EXPECT_EQ(t.send("10000\r\n"), t.echoed("10000", "OK\r\n"));
        // No "A 0" was sent, so echo is still on and the lone "?" comes straight back. At the line
        // end the expected echo has an empty text, since the "?" was already returned.
        EXPECT_EQ(t.send("?"), "?");
        EXPECT_EQ(t.send("\r\n"), t.echoed("", "1\r\n"));
    }
}

// Noise or a lost first byte garbles the answer; the chip has gone back to
// autobaud, so a second "?" succeeds.
TEST(sim_handshake, a_noisy_answer_sends_the_chip_back_to_autobaud) {
    for (const char *point : {"noise@sync1", "noise@sync2"}) {
        SCOPED_TRACE(point);
        sim_chip_config config;
        config.faults.push_back(simtest::parsed_fault(point));
        test_chip t(config);
        t.power_on();
        std::string answer = t.send("?");
        // Wrapping one side in std::string compares the characters; two character pointers would
        // compare addresses.
        if (point == std::string("noise@sync2")) {
            ASSERT_EQ(answer, "Synchronized\r\n");
            // Skips the echoed line, 12 letters plus CR LF making 14 bytes, so that the answer
            // starts at index 0 as in the other branch. A reply shorter than that makes substr
            // throw.
            answer = t.send("Synchronized\r\n").substr(14);
            EXPECT_EQ(answer.substr(answer.size() - 3), "K\r\n");
        } else {
            // "ynchronized" and CR LF are 11 + 2 = 13 bytes: the tail arrives intact and just the
            // first letter is lost. The tail is compared because the noise in front has no fixed
            // content.
            EXPECT_EQ(answer.substr(answer.size() - 13), "ynchronized\r\n");
        }
        EXPECT_NE(answer[0], 'S');
        // The cast matters where plain char is signed: a byte of 0x80 or more would be negative
        // there and fail the comparison.
        EXPECT_GE(static_cast<unsigned char>(answer[0]), 0x80) << "a noise byte comes first";
        EXPECT_EQ(t.chip.phase, SIM_PHASE_AUTOBAUD);
        EXPECT_EQ(t.send("Synchronized\r\n"), "") << "ignored while waiting for \"?\"";
        t.synchronize();
    }
    std::string error;
    sim_fault fault;
    // A noise fault at a command is refused when it is parsed, with -1 and a message naming the
    // points that are allowed.
    EXPECT_EQ(sim_fault_parse("noise@J", &fault, &error), -1);
    EXPECT_NE(error.find("noise needs sync1, sync2 or sync3"), std::string::npos) << error;
}

// A stray XOFF in front of an answer, and no XON after it; the dialogue goes
// on as ever. Only answers can carry it.
TEST(sim_handshake, an_xoff_fault_puts_a_dc3_in_front_of_the_answer) {
    for (const char *point : {"xoff@sync1", "xoff@J"}) {
        SCOPED_TRACE(point);
        sim_chip_config config;
        config.faults.push_back(simtest::parsed_fault(point));
        test_chip t(config);
        t.power_on();
        if (point == std::string("xoff@sync1")) {
            EXPECT_EQ(t.send("?"), "\x13Synchronized\r\n");
            EXPECT_EQ(t.send("Synchronized\r\n"), t.echoed("Synchronized", "OK\r\n"));
        } else {
            t.synchronize();
            // The literal is split because a hex escape takes in all the hex digits that follow,
            // so "\x130" would be read as one character. The four bytes compared are the XOFF, the
            // status digit, CR and LF; the line after them is left unchecked.
            EXPECT_EQ(t.send("J\r\n").substr(0, 4), "\x13"
                                                    "0\r\n");
        }
    }
    for (const char *wrong : {"xoff@wdata", "xoff@rx"}) {
        std::string error;
        sim_fault fault;
        EXPECT_EQ(sim_fault_parse(wrong, &fault, &error), -1) << wrong;
    }
}

TEST(sim_handshake, a_frequency_that_is_no_number_sends_the_chip_back_to_autobaud) {
    // A unit, a sign, a trailing space and a hex prefix are each refused. The last entry is all
    // digits but exceeds 4294967295, the largest 32-bit value, and is reported in the same words.
    for (const char *line : {"12 MHz", "-12000", "12000 ", "0x2EE0", "99999999999"}) {
        SCOPED_TRACE(line);
        test_chip t;
        t.power_on();
        t.send("?");
        t.send("Synchronized\r\n");
        EXPECT_EQ(t.send(std::string(line) + "\r\n"), t.echoed(line, ""))
            << "the echo, and no answer";
        EXPECT_EQ(t.chip.phase, SIM_PHASE_AUTOBAUD);
        // Compares the whole record, so exactly one anomaly may exist, and the line is quoted as
        // sent, including the trailing space of "12000 ".
        EXPECT_EQ(t.anomalies(), "anomalies 1\nanomaly frequency clock frequency line '" +
                                     std::string(line) + "' is not a number\n");
        t.synchronize();
    }
}

// Every line the chip sends ends as configured: answers, statuses, data and
// checksum lines; the echo repeats what the host sent.
TEST(sim_lines, the_chip_ends_its_lines_as_configured) {
    const struct {
        const char *name;
        sim_line_end end;
        const char *bytes;
    } ends[] = {{"CRLF", SIM_LINE_END_CRLF, "\r\n"},
                {"LF", SIM_LINE_END_LF, "\n"},
                {"CR", SIM_LINE_END_CR, "\r"},
                {"LFCR", SIM_LINE_END_LFCR, "\n\r"}};
    for (const auto &e : ends) {
        const std::string end = e.bytes;
        SCOPED_TRACE(e.name);
        sim_chip_config config;
        // Changes what the chip sends, not what it accepts: the host lines below written out with
        // CR LF are still taken under all four settings.
        config.line_end = e.end;
        test_chip t(config);
        t.power_on();
        EXPECT_EQ(t.send("?"), "Synchronized" + end);
        EXPECT_EQ(t.send("Synchronized\r\n"), t.echoed("Synchronized", "OK" + end));
        EXPECT_EQ(t.send("12000\r\n"), t.echoed("12000", "OK" + end));
        EXPECT_EQ(t.send("A 0\r\n"), t.echoed("A 0", "0" + end));
        EXPECT_EQ(t.command("J"), "0" + end + "624955435" + end);
        // Three lines come back, each with the configured end: status, data and checksum. The "OK"
        // sent next is the host's confirmation of that block and gets no reply.
        EXPECT_EQ(t.command("R 268435456 4"), "0" + end + "$````````" + end + "0" + end);
        EXPECT_EQ(t.command("OK"), "");
        EXPECT_EQ(t.command("W 268436224 4"), "0" + end);
        // A data line is taken in silence; the OK comes after the checksum line. The 394 belongs
        // to this data line, so the two must be changed together.
        EXPECT_EQ(t.command("$86)C9"), "");
        EXPECT_EQ(t.command("394"), "OK" + end);
    }
}

TEST(sim_lines, a_bare_echo_leaves_out_the_line_break) {
    for (sim_line_end end : {SIM_LINE_END_CRLF, SIM_LINE_END_LF}) {
        sim_chip_config config;
        config.echo_form = SIM_ECHO_BARE;
        config.line_end = end;
        const std::string line_end = end == SIM_LINE_END_LF ? "\n" : "\r\n";
        test_chip t(config);
        t.power_on();
        EXPECT_EQ(t.send("?"), "Synchronized" + line_end);
        EXPECT_EQ(t.send("Synchronized\r\n"), "SynchronizedOK" + line_end);
        EXPECT_EQ(t.send("12000\r\n"), "12000OK" + line_end);
        EXPECT_EQ(t.send("J\r\n"), "J0" + line_end + "624955435" + line_end);
        // "A 00" is the echoed "A 0" run together with the status 0, as nothing separates echo and
        // answer in this form.
        EXPECT_EQ(t.send("A 0\r\n"), "A 00" + line_end);
        EXPECT_EQ(t.send("J\r\n"), "0" + line_end + "624955435" + line_end);
    }
}

TEST(sim_lines, end_in_line_feed_with_carriage_returns_and_empty_lines_ignored) {
    // An empty line is passed over, but a line of two spaces counts as a command and gets status
    // 1. Doubled spaces between a command and its argument are accepted, while a lower-case or
    // doubled letter is not.
    const std::vector<exchange> cases = {
        {"J\r\n", "0\r\n624955435\r\n"},
        {"J\n", "0\r\n624955435\r\n"},
        {"J\r\r\n", "0\r\n624955435\r\n"},
        {"\r\n\n\rJ\n", "0\r\n624955435\r\n"},
        {"\r\n", ""},
        {"\n\n\n", ""},
        {"J", ""},
        {"U  23130\r\n", "0\r\n"},
        {"j\r\n", "1\r\n"},
        {"JJ\r\n", "1\r\n"},
        {"Z 1 2\r\n", "1\r\n"},
        {"  \r\n", "1\r\n"},
    };
    for (const exchange &c : cases) {
        // Each case needs a new chip: the "J" without a line end stays pending and would otherwise
        // be joined to the next case's line.
        test_chip t;
        t.isp();
        EXPECT_EQ(t.send(c.send), c.expect) << "line '" << c.send << "'";
    }
}

TEST(sim_lines, an_overlong_command_line_is_an_invalid_command) {
    test_chip t;
    t.isp();
    // Begins with a valid J so that its length is what condemns it. The whole line gets one status
    // 1, and the J after it shows that no remainder is left to spoil the next command.
    EXPECT_EQ(t.send("J" + std::string(400, ' ') + "\r\n"), "1\r\n");
    EXPECT_EQ(t.command("J"), "0\r\n624955435\r\n");
}

// Form A takes a line at its LF, B and C at its CR.
TEST(sim_lines, a_command_split_across_receives_is_one_line) {
    for (const sim_echo_form form : {SIM_ECHO_A, SIM_ECHO_B, SIM_ECHO_C}) {
        SCOPED_TRACE(form);
        test_chip t(in_form(form));
        t.isp();
        EXPECT_EQ(t.send("U 23"), "");
        EXPECT_EQ(t.send("130"), "");
        // Echo is off here, since the pieces above came back as silence, yet the form still
        // decides which byte completes the line. In B and C the LF that follows is then an empty
        // line end and brings no second status.
        EXPECT_EQ(t.send("\r"), form == SIM_ECHO_A ? "" : "0\r\n");
        EXPECT_EQ(t.send("\n"), form == SIM_ECHO_A ? "0\r\n" : "");
    }
}

} // namespace
