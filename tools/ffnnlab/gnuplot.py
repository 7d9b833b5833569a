"""Everything that goes into a gnuplot script from outside it: strings (file
names, labels, titles) and numbers.

No byte of a data file or of a path reaches gnuplot as code. A string goes
in as a single-quoted gnuplot string, where gnuplot does no backquote
(command) or macro substitution and knows no escapes: a ' is written as ''.
A line end would end the command, so control characters are refused (or,
for text that is only shown, replaced by '?'). A number goes in as the
repr of a finite float, never as the text it was read from.

The shell tools use the same rule through this file's command line:

  python3 -B gnuplot.py quote [--replace] TEXT...   one quoted string a line
  python3 -B gnuplot.py number TEXT...              one number a line
  python3 -B gnuplot.py serve

quote and number exit with 1 and a message when a TEXT cannot be taken.
serve answers requests on standard input until it ends, each two
NUL-terminated fields (quote, shown or number; the text) with one
NUL-terminated answer: "+" and the result, or "-" and why it was refused.
"""
import math
import os
import re
import subprocess
import sys

try:
    from . import safefs
except ImportError:  # run as a script by the shell tools, which quote only
    safefs = None

# C0 controls, DEL and the C1 controls.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


class Refused(ValueError):
    """A string or number that cannot go into a gnuplot script."""


def quote(text, replace=False):
    """TEXT as a single-quoted gnuplot string.

    Control characters are refused (Refused) or, with REPLACE, become '?'.
    Bytes that are not UTF-8 (a path decoded with surrogateescape) pass as
    the same bytes when the script is written with errors="surrogateescape".
    """
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if CONTROL.search(text):
        if not replace:
            raise Refused(f"{text!r}: a control character")
        text = CONTROL.sub("?", text)
    return "'" + text.replace("'", "''") + "'"


def number(value):
    """VALUE (a number or the text of one) as a gnuplot number; Refused unless finite."""
    if isinstance(value, bool):
        raise Refused(f"{value!r}: not a number")
    if isinstance(value, str):
        if not re.fullmatch(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*", value):
            raise Refused(f"{value!r}: not a decimal number")
    try:
        result = float(value)
    except (TypeError, ValueError):
        raise Refused(f"{value!r}: not a number") from None
    if not math.isfinite(result):
        raise Refused(f"{value!r}: not a finite number")
    return repr(result)


def write_script(path, text):
    """Writes a gnuplot script whole (the same bytes for a path's undecodable ones)."""
    safefs.publish_path(path, text.encode("utf-8", "surrogateescape"))


def _folder(folder):
    """A safefs.Folder for FOLDER (one, or the path of one), and whether it is this call's to close."""
    if isinstance(folder, safefs.Folder):
        return folder, False
    return safefs.Folder.open(folder), True


def saved_script(name, body, width, height, font, font_size=10):
    """NAME.gp: BODY after the lines that choose its terminal when it is run on
    its own (`gnuplot -p NAME.gp` in its folder): gnuplot's own terminal, a
    window where it has one, else pngcairo into NAME.png. Loaded after a `set
    terminal`, it draws there."""
    return "\n".join([
        f"# {name}: `gnuplot -p {name}.gp` in this folder draws it again, in a window where gnuplot",
        f"# has one, else into {name}.png.",
        "if (GPVAL_TERM eq 'unknown') {",
        f"    set terminal pngcairo size {width},{height} font {quote(f'{font},{int(font_size)}', True)} noenhanced",
        f"    set output {quote(name + '.png')}",
        "} else {",
        "    set termoption noenhanced",
        "}",
        body, ""])


def render(folder, name, body, width=900, height=600, font=None, font_size=10):
    """Draws the gnuplot lines BODY (kept as NAME.gp in FOLDER, which draws
    itself again there: saved_script) into NAME.png and NAME.svg in FOLDER.
    FONT_SIZE is the text's size in points (pixels in the SVG).
    Returns None when both were drawn, else gnuplot's complaint."""
    font = font if font is not None else os.environ.get("PLOT_FONT", "IPAGothic")
    folder, ours = _folder(folder)
    try:
        saved = saved_script(name, body, width, height, font, font_size)
        folder.publish(name + ".gp", saved.encode("utf-8", "surrogateescape"))
        # gnuplot draws into a private folder of this call's own (no name
        # there can be a link someone else made), from the script in
        # memory; it runs in FOLDER (by its descriptor), where the script
        # names its data files. The images are then published into FOLDER.
        with safefs.private_folder("ffnnlab-gnuplot-") as private:
            images = {ext: os.path.join(private, "image." + ext) for ext in ("png", "svg")}
            script = "\n".join([
                f"set terminal pngcairo size {width},{height} font {quote(f'{font},{int(font_size)}', True)} noenhanced",
                f"set output {quote(images['png'])}", saved, "unset multiplot", "unset output", "reset",
                f"set terminal svg size {width},{height} font {quote(f'{font},{int(font_size)}', True)} noenhanced",
                f"set output {quote(images['svg'])}", saved, "unset multiplot", "unset output", ""])
            fd = folder.fd
            if os.path.isdir(f"/proc/self/fd/{fd}"):
                # The child enters the folder it inherits by descriptor (Linux's
                # link of an open descriptor, not a path), so Popen can start it
                # without running Python in the child: no fork of the whole
                # interpreter, and safe beside other threads.
                place = {"cwd": f"/proc/self/fd/{fd}"}
            else:
                place = {"preexec_fn": lambda: os.fchdir(fd)}
            done = subprocess.run(["gnuplot"], input=script.encode("utf-8", "surrogateescape"),
                                  capture_output=True, pass_fds=(fd,), **place)
            if done.returncode != 0 or not all(os.path.isfile(p) for p in images.values()):
                return done.stderr.decode("utf-8", "replace").strip() or f"exit status {done.returncode}"
            for ext, path in images.items():
                folder.publish(f"{name}.{ext}", safefs.read_input(path, limit=1 << 30))
    finally:
        if ours:
            folder.close()
    return None


def serve(requests, answers):
    """The requests of a shell script, one after the other (see the module's text)."""
    kinds = {"quote": quote, "shown": lambda text: quote(text, True), "number": number}
    buffered = b""
    while True:
        chunk = os.read(requests, 65536)
        if not chunk:
            return 0
        buffered += chunk
        fields = buffered.split(b"\0")
        buffered = fields.pop()
        if len(fields) % 2:
            buffered = fields.pop() + b"\0" + buffered
        for kind, text in zip(fields[::2], fields[1::2]):
            try:
                answer = "+" + kinds[kind.decode()](os.fsdecode(text))
            except (Refused, KeyError, UnicodeDecodeError) as e:
                answer = "-" + str(e).replace("\0", "")
            os.write(answers, answer.encode("utf-8", "surrogateescape") + b"\0")


def main(argv):
    usage = "usage: gnuplot.py quote [--replace] TEXT... | number TEXT... | serve"
    if argv == ["serve"]:
        return serve(sys.stdin.fileno(), sys.stdout.fileno())
    if not argv or argv[0] not in ("quote", "number"):
        print(usage, file=sys.stderr)
        return 2
    command, texts = argv[0], argv[1:]
    replace = command == "quote" and texts[:1] == ["--replace"]
    if replace:
        texts = texts[1:]
    lines = []
    for text in texts:
        try:
            lines.append(quote(text, replace) if command == "quote" else number(text))
        except Refused as e:
            print(f"gnuplot.py: {e}", file=sys.stderr)
            return 1
    sys.stdout.buffer.write("".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape"))
    return 0


if __name__ == "__main__":
    sys.exit(main([os.fsdecode(os.fsencode(a)) for a in sys.argv[1:]]))
