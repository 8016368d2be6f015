// Writes the reference texts for the text helpers of src/base into the
// directory given as the first argument:
//   cargo run --release -- ../../../tests/base/fixtures
// Every file is plain text, one case per line, fields separated by tabs;
// byte strings are written in lower-case hex ("-" for the empty string).

use std::fmt::Write as _;
use std::fs;
use std::path::Path;

fn hex(bytes: &[u8]) -> String {
    if bytes.is_empty() {
        return "-".to_string();
    }
    let mut s = String::new();
    for b in bytes {
        write!(s, "{:02x}", b).unwrap();
    }
    s
}

// A fixed xorshift so that a re-run writes the same files.
struct Rng(u64);
impl Rng {
    fn next(&mut self) -> u64 {
        let mut x = self.0;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        self.0 = x;
        x
    }
    fn below(&mut self, n: u64) -> u64 {
        self.next() % n
    }
}

fn all_chars() -> impl Iterator<Item = char> {
    (0u32..=0x10FFFF).filter_map(char::from_u32)
}

// Code point ranges on which a predicate holds: "class<TAB>first<TAB>last".
fn ranges(out: &mut String, name: &str, pred: impl Fn(char) -> bool) {
    let mut start: Option<u32> = None;
    let mut last = 0u32;
    for c in all_chars() {
        let cp = c as u32;
        let on = pred(c);
        match (start, on) {
            (None, true) => {
                start = Some(cp);
                last = cp;
            }
            (Some(s), true) => {
                if cp != last + 1 {
                    writeln!(out, "{}\t{:x}\t{:x}", name, s, last).unwrap();
                    start = Some(cp);
                }
                last = cp;
            }
            (Some(s), false) => {
                writeln!(out, "{}\t{:x}\t{:x}", name, s, last).unwrap();
                start = None;
            }
            (None, false) => {}
        }
    }
    if let Some(s) = start {
        writeln!(out, "{}\t{:x}\t{:x}", name, s, last).unwrap();
    }
}

fn char_classes() -> String {
    let mut out = String::from("# class\tfirst\tlast (code points, hex, inclusive)\n");
    ranges(&mut out, "debug_escape", |c| format!("{:?}", c.to_string()).contains("\\u{"));
    ranges(&mut out, "whitespace", char::is_whitespace);
    ranges(&mut out, "alphabetic", char::is_alphabetic);
    ranges(&mut out, "numeric", char::is_numeric);
    ranges(&mut out, "alphanumeric", char::is_alphanumeric);
    ranges(&mut out, "control", char::is_control);
    out
}

fn char_lowercase() -> String {
    let mut out = String::from("# code point\tchar::to_lowercase as code points (only where it changes)\n");
    for c in all_chars() {
        let lower: Vec<char> = c.to_lowercase().collect();
        if lower.len() != 1 || lower[0] != c {
            let cps: Vec<String> = lower.iter().map(|l| format!("{:x}", *l as u32)).collect();
            writeln!(out, "{:x}\t{}", c as u32, cps.join(" ")).unwrap();
        }
    }
    out
}

const STRINGS: &[&str] = &[
    "",
    "plain",
    "a\u{301}\u{7f}\"\t",
    "back\\slash \"quoted\" it's",
    "\r\n\0\t",
    "\u{1}\u{1f}\u{7f}\u{80}\u{9f}",
    "no\u{a0}break",
    "zero\u{200b}width",
    "line\u{2028}para\u{2029}",
    "\u{e000}\u{f8ff}\u{f0000}\u{10fffd}",
    "\u{378}\u{fffe}\u{ffff}",
    "emoji 😀👍🏽 ❤\u{fe0f}",
    "e\u{301}é",
    "\u{301}start",
    "\u{200d}\u{200c}\u{feff}\u{ad}",
    "\u{3000}ideographic\u{3000}",
    "\u{85}nel\u{85}",
    "\u{1680}\u{2000}\u{200a}\u{202f}\u{205f}",
    "  \t\n lead and trail \r\n\u{b}\u{c}",
    "\u{200b} not white \u{200b}",
    "  a  b\tc\u{a0}d\u{3000}\u{3000}e ",
    "ΣΑΣ",
    "ΟΔΟΣ ΟΔΟΣ.",
    "Σ",
    "ΑΣ",
    "ΑΣ\u{301}",
    "Α\u{301}Σ Α.Σ",
    "A'Σ'",
    "Σ'Α",
    "İstanbul",
    "ẞ",
    "ǅǄǆ",
    "ΌΣΟΣ ὈΔΥΣΣΕΎΣ",
    "Ⅻ ⓐ Ⓐ 𐐀",
    "HeLLo WoRLD 123",
    "ÀÉÎÕÜ ÇÑ",
    "Кириллица",
    "ＡＢＣ",
];

fn strings() -> String {
    let mut out = String::from("# op\tinput\toutput (hex; split lists pieces joined by \",\")\t# Rust debug of input\n");
    for s in STRINGS {
        let input = hex(s.as_bytes());
        let d = format!("{:?}", s);
        let lines: Vec<(&str, String)> = vec![
            ("debug", hex(d.as_bytes())),
            ("lower", hex(s.to_lowercase().as_bytes())),
            ("trim", hex(s.trim().as_bytes())),
            ("trim_start", hex(s.trim_start().as_bytes())),
            ("trim_end", hex(s.trim_end().as_bytes())),
            (
                "split_whitespace",
                s.split_whitespace().map(|p| hex(p.as_bytes())).collect::<Vec<_>>().join(","),
            ),
        ];
        for (op, o) in lines {
            let o = if o.is_empty() { "-".to_string() } else { o };
            writeln!(out, "{}\t{}\t{}\t# {}", op, input, o, d).unwrap();
        }
    }
    out
}

fn lossy() -> String {
    let mut out = String::from("# input\tString::from_utf8_lossy\tvalid (1 when str::from_utf8 accepts it)\n");
    let mut cases: Vec<Vec<u8>> = vec![
        b"".to_vec(),
        b"ascii".to_vec(),
        "é€😀".as_bytes().to_vec(),
        vec![0x80],
        vec![0xbf, 0x80],
        vec![0xc0, 0x80],
        vec![0xc1, 0xbf],
        vec![0xc2],
        vec![0xc2, 0x41],
        vec![0xe0, 0x80, 0x80],
        vec![0xe0, 0x9f, 0xbf],
        vec![0xe0, 0xa0],
        vec![0xe0, 0xa0, 0x41],
        vec![0xe2, 0x82],
        vec![0xed, 0xa0, 0x80],
        vec![0xed, 0xbf, 0xbf],
        vec![0xed, 0x9f, 0xbf],
        vec![0xef, 0xbf, 0xbe],
        vec![0xf0, 0x80, 0x80, 0x80],
        vec![0xf0, 0x8f, 0xbf, 0xbf],
        vec![0xf0, 0x90, 0x80],
        vec![0xf0, 0x9f, 0x98],
        vec![0xf0, 0x9f, 0x98, 0x41],
        vec![0xf4, 0x8f, 0xbf, 0xbf],
        vec![0xf4, 0x90, 0x80, 0x80],
        vec![0xf5, 0x80, 0x80, 0x80],
        vec![0xf8, 0x88, 0x80, 0x80, 0x80],
        vec![0xfe, 0xff],
        vec![0x61, 0xf1, 0x80, 0x80, 0xe1, 0x80, 0xc2, 0x62, 0x80, 0x63, 0x80, 0xbf, 0x64],
    ];
    // Random strings over bytes that sit on every boundary of the decoder.
    const ALPHABET: &[u8] = &[
        0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
        0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xfe, 0xff,
    ];
    let mut rng = Rng(0x9e3779b97f4a7c15);
    for _ in 0..3000 {
        let n = 1 + rng.below(7) as usize;
        cases.push((0..n).map(|_| ALPHABET[rng.below(ALPHABET.len() as u64) as usize]).collect());
    }
    for c in cases {
        let l = String::from_utf8_lossy(&c);
        let valid = std::str::from_utf8(&c).is_ok() as u8;
        writeln!(out, "{}\t{}\t{}", hex(&c), hex(l.as_bytes()), valid).unwrap();
    }
    out
}

fn floats() -> String {
    let mut out = String::from(
        "# width\tbits (hex)\tserde_json text\tDisplay {}\tDebug {:?}\n\
         # (Display is \"-\" beyond 1e-40..1e40, where it runs to hundreds of digits)\n",
    );
    let mut f64s: Vec<f64> = vec![
        0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 2.0, 10.0, 100.0, 123.456, 1e21, 1e22, 1e16, 1e15,
        9007199254740993.0, 18446744073709551615.0, 1e-7, 1e-6, 1e-5, 1e-4, 0.001, 0.0001234,
        5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
        0.10000000149011612, 1.0 / 3.0, 2.0 / 3.0, 123456789012345680.0, 0.3, 299792458.0,
        4.35, 1.9999999999999998, 2.5e-5, 9.999999999999999e22,
        // Exact ties between two shortest texts.
        1000000000000000.25, 1125899906842624.25, 0.0000152587890625 * 3.0,
    ];
    let mut f32s: Vec<f32> = vec![
        0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 16777216.0, 16777217.0, 1e13, 1e14, 1e12, 1e-6,
        1e-7, 1e-5, 1e-4, 1e-3, 3.4028235e38, -3.4028235e38, 1.1754944e-38, 1e-45, 1.0 / 3.0,
        0.3, 7.0e-10, 123456.79, 9999999.0, 0.2, 33554432.0, 1e10, 4294967296.0,
        3065919.25, 1048576.25, 8388607.5, 1234567.75,
    ];
    // The powers of ten and their neighbours: the layout switches there.
    for k in -325..=309 {
        let p: f64 = format!("1e{}", k).parse().unwrap();
        for v in [p, f64::from_bits(p.to_bits().wrapping_sub(1)), f64::from_bits(p.to_bits() + 1)] {
            if v.is_finite() && v > 0.0 {
                f64s.push(v);
            }
        }
    }
    for k in -46..=39 {
        let p: f32 = format!("1e{}", k).parse().unwrap();
        for v in [p, f32::from_bits(p.to_bits().wrapping_sub(1)), f32::from_bits(p.to_bits() + 1)] {
            if v.is_finite() && v > 0.0 {
                f32s.push(v);
            }
        }
    }
    let mut rng = Rng(0x2545f4914f6cdd1d);
    for _ in 0..400 {
        let v = f64::from_bits(rng.next());
        if v.is_finite() {
            f64s.push(v);
        }
        let w = f32::from_bits(rng.next() as u32);
        if w.is_finite() {
            f32s.push(w);
        }
        // Short decimals across the whole range of magnitudes.
        let digits = 1 + rng.below(17);
        let m = rng.below(10u64.pow(digits as u32));
        let e = rng.below(60) as i32 - 30;
        f64s.push(format!("{}e{}", m, e).parse().unwrap());
        let digits = 1 + rng.below(8);
        let m = rng.below(10u64.pow(digits as u32));
        let e = rng.below(40) as i32 - 20;
        f32s.push(format!("{}e{}", m, e).parse().unwrap());
    }
    let mut seen = std::collections::HashSet::new();
    f64s.retain(|v| seen.insert(v.to_bits()));
    let mut seen = std::collections::HashSet::new();
    f32s.retain(|v| seen.insert(v.to_bits()));
    for v in f64s {
        let json = serde_json::to_string(&v).unwrap();
        let a = v.abs();
        let display = if a == 0.0 || (1e-40..=1e40).contains(&a) { format!("{}", v) } else { "-".to_string() };
        writeln!(out, "f64\t{:016x}\t{}\t{}\t{:?}", v.to_bits(), json, display, v).unwrap();
    }
    for v in f32s {
        let json = serde_json::to_string(&v).unwrap();
        writeln!(out, "f32\t{:08x}\t{}\t{}\t{:?}", v.to_bits(), json, v, v).unwrap();
    }
    out
}

fn main() {
    let dir = std::env::args().nth(1).expect("usage: base-oracle OUTPUT_DIR");
    let dir = Path::new(&dir);
    fs::create_dir_all(dir).unwrap();
    let header = format!(
        "# Written by tools/oracle/base (Unicode {}.{}.{} of the Rust standard library).\n",
        char::UNICODE_VERSION.0,
        char::UNICODE_VERSION.1,
        char::UNICODE_VERSION.2
    );
    for (name, body) in [
        ("char_classes.txt", char_classes()),
        ("char_lowercase.txt", char_lowercase()),
        ("strings.txt", strings()),
        ("lossy.txt", lossy()),
        ("floats.txt", floats()),
    ] {
        fs::write(dir.join(name), format!("{}{}", header, body)).unwrap();
    }
}
