import type { ReactNode } from 'react';
import { Card } from './Card';

interface InfoCardProps {
  graphic: ReactNode;
  title: string;
  action?: ReactNode;
  children: ReactNode;
}

/** A card with a 64-pixel graphic, a title above its content, and an optional action on the right. */
export function InfoCard({ graphic, title, action, children }: InfoCardProps) {
  return (
    <Card className="grid grid-cols-[64px_minmax(0,1fr)_auto] items-center gap-4">
      <div className="flex items-center justify-center">{graphic}</div>
      <div className="min-w-0">
        <h2 className="text-base">{title}</h2>
        {children}
      </div>
      {action ? <div className="self-center">{action}</div> : <div />}
    </Card>
  );
}
