import { expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import { installFakeBridge } from '../../test/fakeBridge';
import { PageErrorBoundary } from './PageErrorBoundary';

function Broken(): never {
  throw new Error('cannot read the record');
}

it('replaces a page that fails to draw with the fallback and logs message and trace', () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  const bridge = installFakeBridge();
  render(
    <PageErrorBoundary>
      <p>content</p>
      <Broken />
    </PageErrorBoundary>,
  );
  expect(screen.getByText('Something went wrong')).toBeInTheDocument();
  expect(screen.getByText('support@pixmora.com')).toBeInTheDocument();
  expect(screen.queryByText('content')).toBeNull();
  expect(screen.queryByRole('button')).toBeNull();
  const [line] = bridge.errorLogs();
  expect(line).toMatch(/^cannot read the record\n/);
  expect(line).toMatch(/Broken/);
});
