//go:build ignore

// Checks streams written by our compressor with the reference Go decoder:
// each STREAM must decode to RAW, and when it carries an index, seeks
// through it must land on the right bytes.
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go run verify.go STREAM RAW [STREAM RAW ...]
package main

import (
	"bytes"
	"fmt"
	"io"
	"os"

	"github.com/klauspost/compress/s2"
)

func check(streamPath, rawPath string) error {
	stream, err := os.ReadFile(streamPath)
	if err != nil {
		return err
	}
	raw, err := os.ReadFile(rawPath)
	if err != nil {
		return err
	}
	got, err := io.ReadAll(s2.NewReader(bytes.NewReader(stream)))
	if err != nil {
		return fmt.Errorf("decode: %w", err)
	}
	if !bytes.Equal(got, raw) {
		return fmt.Errorf("decoded %d bytes, differ from the %d expected", len(got), len(raw))
	}
	var idx s2.Index
	if err := idx.LoadStream(bytes.NewReader(stream)); err != nil {
		fmt.Printf("%s: %d bytes decoded, no index (%v)\n", streamPath, len(got), err)
		return nil
	}
	seeks := 0
	for _, off := range []int64{0, 1, 65535, 65536, 65537, int64(len(raw)) / 3, int64(len(raw)) / 2, int64(len(raw)) - 1, 10} {
		if off < 0 || off >= int64(len(raw)) {
			continue
		}
		// A fresh reader per seek: the reference reader keeps an end of
		// stream it has met, so a seek after reading to the end fails.
		rs, err := s2.NewReader(bytes.NewReader(stream)).ReadSeeker(true, nil)
		if err != nil {
			return fmt.Errorf("read seeker: %w", err)
		}
		if _, err := rs.Seek(off, io.SeekStart); err != nil {
			return fmt.Errorf("seek %d: %w", off, err)
		}
		buf := make([]byte, 100)
		n, err := io.ReadFull(rs, buf)
		if err != nil && err != io.ErrUnexpectedEOF {
			return fmt.Errorf("read at %d: %w", off, err)
		}
		if !bytes.Equal(buf[:n], raw[off:off+int64(n)]) {
			return fmt.Errorf("wrong bytes at %d", off)
		}
		seeks++
	}
	fmt.Printf("%s: %d bytes decoded, index with total %d, %d seeks checked\n", streamPath, len(got), idx.TotalUncompressed, seeks)
	return nil
}

func main() {
	failed := false
	for i := 1; i+1 < len(os.Args); i += 2 {
		if err := check(os.Args[i], os.Args[i+1]); err != nil {
			fmt.Printf("%s: FAIL: %v\n", os.Args[i], err)
			failed = true
		}
	}
	if failed {
		os.Exit(1)
	}
}
