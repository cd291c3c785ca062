//go:build ignore

// Writes the golden S2 streams the codec's tests read, using the reference Go
// encoder. Run offline, once, from this directory:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go run generate.go
//
// The outputs are committed; the tests never run this program.
package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"os"

	"github.com/klauspost/compress/s2"
)

// records yields text lines whose fields sit at the same distances from one
// line to the next, which is what makes an S2 encoder emit repeat copies.
func records(n int) []byte {
	var b bytes.Buffer
	for i := 0; i < n; i++ {
		fmt.Fprintf(&b, "uid=C%07xab seq=%06d len=%04d proto=tcp flags=%02x\n", i*7919, i, (i*37)%1500, i%64)
	}
	return b.Bytes()
}

// run is one long stretch of a short pattern: a copy followed by repeats with
// the long length codes.
func run(n int) []byte {
	return bytes.Repeat([]byte("xyz"), n/3)
}

// noise is incompressible, so its blocks are stored.
func noise(n int) []byte {
	out := make([]byte, n)
	x := uint64(0x9e3779b97f4a7c15)
	for i := range out {
		x ^= x << 13
		x ^= x >> 7
		x ^= x << 17
		out[i] = byte(x >> 32)
	}
	return out
}

// thinBlock is block i of the thinned fixture; the C++ test rebuilds it.
func thinBlock(i int) []byte {
	pat := make([]byte, 16)
	binary.LittleEndian.PutUint32(pat, uint32(i))
	copy(pat[4:], "thin-fixture")
	return bytes.Repeat(pat, 4096/16)
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}

func write(name string, data []byte) {
	must(os.WriteFile(name, data, 0o644))
}

func main() {
	repeat := append(append(records(300), run(70000)...), records(100)...)
	write("repeat.raw", repeat)

	// Raw blocks (no framing), from each encoder level.
	write("repeat-fast.block", s2.Encode(nil, repeat))
	write("repeat-better.block", s2.EncodeBetter(nil, repeat))
	write("repeat-best.block", s2.EncodeBest(nil, repeat))

	// A stream with the default block size and an index.
	var b bytes.Buffer
	w := s2.NewWriter(&b, s2.WriterAddIndex(), s2.WriterBetterCompression())
	_, err := w.Write(repeat)
	must(err)
	must(w.Close())
	write("repeat.s2", b.Bytes())

	// No index: what a reader sees of a segment whose writer never closed it.
	b.Reset()
	w = s2.NewWriter(&b, s2.WriterConcurrency(1))
	_, err = w.Write(repeat)
	must(err)
	must(w.Close())
	write("noindex.s2", b.Bytes())

	// Flushes in the middle of blocks: partial blocks, a block under 32
	// bytes, stored blocks, and an index that has to list uncompressed offsets.
	var flushRaw []byte
	b.Reset()
	w = s2.NewWriter(&b, s2.WriterAddIndex(), s2.WriterBlockSize(64<<10))
	for _, part := range [][]byte{records(40), records(1200), []byte("tiny"), noise(20000), records(600)} {
		_, err = w.Write(part)
		must(err)
		must(w.Flush())
		flushRaw = append(flushRaw, part...)
	}
	must(w.Close())
	write("flush.raw", flushRaw)
	write("flush.s2", b.Bytes())

	// Enough small blocks that the writer thins its index.
	b.Reset()
	w = s2.NewWriter(&b, s2.WriterAddIndex(), s2.WriterBlockSize(4096), s2.WriterConcurrency(1))
	for i := 0; i < 1500; i++ {
		_, err = w.Write(thinBlock(i))
		must(err)
	}
	must(w.Close())
	write("thinned.s2", b.Bytes())

	var idx s2.Index
	must(idx.LoadStream(bytes.NewReader(b.Bytes())))
	var summary struct {
		Offsets []struct{} `json:"offsets"`
	}
	must(json.Unmarshal(idx.JSON(), &summary))
	fmt.Printf("thinned.s2: %d blocks, %d index entries\n", 1500, len(summary.Offsets))
}
